/*
 * Keeps idle connections in one list, oldest first, each with its own timer and idle watch. Put
 * appends at the back and Take searches from there. Timer and watch callbacks know an entry only
 * by its id, and Remove turns that into a lookup.
 */
#include "http/client/pool.h"

#include <algorithm>

namespace corvane::http {

ConnPool::~ConnPool() { CloseIdle(); }

ClientConnPtr ConnPool::Take(const std::string& key) {
  auto newest = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& entry) { return entry.key == key; });
  if (newest == entries_.rend()) return nullptr;
  auto it = std::prev(newest.base());
  ClientConnPtr conn = std::move(it->conn);
  it->timer->cancel();
  entries_.erase(it);
  conn->TakeIdle();
  return conn;
}

void ConnPool::Put(const std::string& key, ClientConnPtr conn) {
  auto same_key = std::count_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
  // With per_host at 4, a fifth connection for a key is closed and the four stay; checking this
  // first spares other keys an eviction.
  if (static_cast<size_t>(same_key) >= limits_.per_host || limits_.total == 0) {
    conn->Close();
    return;
  }
  if (entries_.size() >= limits_.total) {
    Discard(entries_.front());
    entries_.pop_front();
  }
  uint64_t id = next_id_++;
  // Weak, so that a pending callback does not keep the pool alive.
  std::weak_ptr<ConnPool> weak = weak_from_this();
  auto timer = std::make_unique<asio::steady_timer>(conn->GetExecutor(), limits_.idle_timeout);
  timer->async_wait([weak, id](const boost::system::error_code& ec) {
    auto pool = weak.lock();
    if (!ec && pool) pool->Remove(id);
  });
  conn->WatchIdle([weak, id] {
    if (auto pool = weak.lock()) pool->Remove(id);
  });
  entries_.push_back(Entry{id, key, std::move(conn), std::move(timer)});
}

void ConnPool::CloseIdle() {
  auto entries = std::move(entries_);
  entries_.clear();
  for (Entry& entry : entries) Discard(entry);
}

// A timer handler already queued when its entry is taken still gets here, and finds no such id.
void ConnPool::Remove(uint64_t id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& entry) { return entry.id == id; });
  if (it == entries_.end()) return;
  Discard(*it);
  entries_.erase(it);
}

void ConnPool::Discard(Entry& entry) {
  entry.timer->cancel();
  entry.conn->TakeIdle();
  entry.conn->Close();
}

}  // namespace corvane::http
