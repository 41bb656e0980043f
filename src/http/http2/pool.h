#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/asio.h"
#include "core/context.h"
#include "core/result.h"
#include "http/http2/session.h"

namespace corvane::http {

// The HTTP/2 connections of a client by destination ("https://host:port"),
// each carrying as many requests at once as its server allows. A connection
// stays while it is open; one that has had no streams for the idle timeout
// is shut down. Requests to a destination wait for a connection being dialed
// to it, instead of dialing their own, unless that destination is known to
// answer in HTTP/1.1.
class Http2Pool : public std::enable_shared_from_this<Http2Pool> {
 public:
  explicit Http2Pool(Clock::duration idle_timeout) : idle_timeout_(idle_timeout) {}
  // Shuts every connection down: idle ones at once, busy ones once their
  // streams have ended.
  ~Http2Pool();
  Http2Pool(const Http2Pool&) = delete;
  Http2Pool& operator=(const Http2Pool&) = delete;

  // Marks a dial to `key` as under way for as long as it lives.
  class Dialing {
   public:
    Dialing(std::shared_ptr<Http2Pool> pool, std::string key);
    ~Dialing();
    Dialing(const Dialing&) = delete;
    Dialing& operator=(const Dialing&) = delete;

   private:
    std::shared_ptr<Http2Pool> pool_;
    std::string key_;
  };

  // A connection to `key` with room for one more stream, once one is to be
  // had: null when there is none and none is on its way. Waits under `ctx`.
  Task<Result<std::shared_ptr<Http2Session>>> Take(Context ctx, const std::string& key);
  void Add(const std::string& key, std::shared_ptr<Http2Session> session);
  // The destination chose HTTP/1.1: its requests stop waiting for its dials.
  void ChoseHttp1(const std::string& key) { http1_.insert(key); }

  // Connections without streams.
  size_t IdleCount() const;
  void CloseIdle();

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<Http2Session> session;
    std::unique_ptr<asio::steady_timer> idle_timer;
    bool idle_timer_armed = false;
    // Tells a timer that fired from one that was stopped in the meantime.
    uint64_t idle_generation = 0;
  };

  std::shared_ptr<Http2Session> WithRoom(const std::string& key) const;
  bool Pending(const std::string& key) const;
  Task<Result<bool>> NextChange();
  void WakeWaiters();
  void Changed(uint64_t id);
  void ArmIdleTimer(uint64_t id, Entry& entry);
  void StopIdleTimer(Entry& entry);
  void IdleExpired(uint64_t id, uint64_t generation);

  Clock::duration idle_timeout_;
  std::map<uint64_t, Entry> entries_;  // by id, oldest first
  uint64_t next_id_ = 1;
  std::map<std::string, int> dialing_;
  std::set<std::string> http1_;
  std::list<asio::steady_timer*> waiters_;
};

}  // namespace corvane::http
