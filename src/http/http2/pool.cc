/*
 * Shares HTTP/2 sessions among requests by destination key and shuts down those left idle. Take
 * returns a session with room, or waits while a Dialing for the key is alive, rechecking after
 * each wake-up. Add wakes no one itself: waiters look again when a Dialing ends or a session
 * reports a change. Those reports arrive in Changed, which drops ended sessions and starts or
 * stops the idle timer.
 */
#include "http/http2/pool.h"

#include <algorithm>

#include "core/await_context.h"

namespace corvane::http {

Http2Pool::Dialing::Dialing(std::shared_ptr<Http2Pool> pool, std::string key)
    : pool_(std::move(pool)), key_(std::move(key)) {
  ++pool_->dialing_[key_];
}

Http2Pool::Dialing::~Dialing() {
  // With two dials under way the first to end leaves a count of 1, so Pending stays true; the
  // entry goes with the last one, since Pending tests only for the key's presence.
  if (--pool_->dialing_[key_] == 0) pool_->dialing_.erase(key_);
  pool_->WakeWaiters();
}

Http2Pool::~Http2Pool() {
  for (auto& [id, entry] : entries_) {
    entry.idle_timer->cancel();
    entry.session->Shutdown();
  }
}

Task<Result<std::shared_ptr<Http2Session>>> Http2Pool::Take(Context ctx, const std::string& key) {
  for (;;) {
    if (auto session = WithRoom(key)) co_return session;
    if (!Pending(key)) co_return nullptr;
    auto change = NextChange();
    auto changed = co_await RunUnder(ctx, std::move(change));
    if (!changed) co_return Fail(changed.error());
  }
}

void Http2Pool::Add(const std::string& key, std::shared_ptr<Http2Session> session) {
  http1_.erase(key);
  uint64_t id = next_id_++;
  // The session holds this callback and the pool holds the session, so a strong pointer here would
  // form a cycle.
  session->OnChange([weak = weak_from_this(), id] {
    if (auto pool = weak.lock()) pool->Changed(id);
  });
  auto timer = std::make_unique<asio::steady_timer>(session->GetExecutor());
  entries_.emplace(id, Entry{key, std::move(session), std::move(timer)});
}

size_t Http2Pool::IdleCount() const {
  return std::count_if(entries_.begin(), entries_.end(), [](const auto& item) {
    return !item.second.session->Ended() && item.second.session->ActiveStreams() == 0;
  });
}

void Http2Pool::CloseIdle() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Http2Session& session = *it->second.session;
    if (session.Ended() || session.ActiveStreams() > 0) {
      ++it;
      continue;
    }
    StopIdleTimer(it->second);
    // The entry leaves the map before Shutdown, so a change reported from within that call finds
    // no id and returns early.
    auto entry = std::move(it->second);
    it = entries_.erase(it);
    entry.session->Shutdown();
  }
}

std::shared_ptr<Http2Session> Http2Pool::WithRoom(const std::string& key) const {
  for (const auto& [id, entry] : entries_) {
    if (entry.key == key && entry.session->HasRoom()) return entry.session;
  }
  return nullptr;
}

bool Http2Pool::Pending(const std::string& key) const { return dialing_.contains(key) && !http1_.contains(key); }

Task<Result<bool>> Http2Pool::NextChange() {
  // The timer is set never to expire; cancelling it is the wake-up signal. Its handler runs later,
  // not inside cancel, so the list stays unchanged while WakeWaiters walks it.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto waiter = waiters_.insert(waiters_.end(), &timer);
  co_await timer.async_wait(kUseTuple);
  waiters_.erase(waiter);
  co_return true;
}

void Http2Pool::WakeWaiters() {
  for (asio::steady_timer* waiter : waiters_) waiter->cancel();
}

void Http2Pool::Changed(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (entry.session->Ended()) {
    StopIdleTimer(entry);
    entries_.erase(it);
  } else if (entry.session->ActiveStreams() == 0) {
    ArmIdleTimer(id, entry);
  } else {
    StopIdleTimer(entry);
  }
  WakeWaiters();
}

void Http2Pool::ArmIdleTimer(uint64_t id, Entry& entry) {
  if (entry.idle_timer_armed) return;
  entry.idle_timer_armed = true;
  entry.idle_timer->expires_after(idle_timeout_);
  entry.idle_timer->async_wait(
      [weak = weak_from_this(), id, generation = entry.idle_generation](const boost::system::error_code& ec) {
        auto pool = weak.lock();
        if (!ec && pool) pool->IdleExpired(id, generation);
      });
}

void Http2Pool::StopIdleTimer(Entry& entry) {
  if (!entry.idle_timer_armed) return;
  entry.idle_timer_armed = false;
  // Cancelling cannot recall a handler already queued with success. One armed at generation 0
  // finds 1 here and is ignored by IdleExpired.
  ++entry.idle_generation;
  entry.idle_timer->cancel();
}

void Http2Pool::IdleExpired(uint64_t id, uint64_t generation) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.idle_generation != generation) return;
  auto entry = std::move(it->second);
  entries_.erase(it);
  entry.session->Shutdown();
}

}  // namespace corvane::http
