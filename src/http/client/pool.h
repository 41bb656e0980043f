#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "core/asio.h"
#include "core/context.h"
#include "http/client/conn.h"

namespace corvane::http {

struct PoolLimits {
  size_t per_host = 4;
  size_t total = 100;
  Clock::duration idle_timeout = std::chrono::seconds(90);
};

// Idle keep-alive connections by destination ("scheme://host:port"). A
// connection leaves the pool when it is taken, when it has been idle too
// long, or as soon as its idle read shows the destination closed it.
class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  explicit ConnPool(PoolLimits limits) : limits_(limits) {}
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // The most recently idled connection to `key`, or null.
  ClientConnPtr Take(const std::string& key);
  // Keeps `conn` for reuse; closes it instead when `key` already has its
  // share. The longest idle connection of all makes room when the pool is full.
  void Put(const std::string& key, ClientConnPtr conn);

  size_t IdleCount() const { return entries_.size(); }
  void CloseIdle();

 private:
  struct Entry {
    uint64_t id = 0;
    std::string key;
    ClientConnPtr conn;
    std::unique_ptr<asio::steady_timer> timer;
  };

  void Remove(uint64_t id);
  static void Discard(Entry& entry);

  PoolLimits limits_;
  // Oldest first.
  std::list<Entry> entries_;
  uint64_t next_id_ = 1;
};

}  // namespace corvane::http
