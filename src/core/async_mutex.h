#pragma once

#include <boost/asio/error.hpp>
#include <list>
#include <utility>

#include "core/asio.h"
#include "core/result.h"

namespace corvane {

// A lock for coroutines that share one io_context thread. A plain mutex
// cannot be held across co_await; this one can, which is what keeps two
// writes to one stream from interleaving while the first waits for the
// socket. Waiters get the lock in arrival order, handed over directly so a
// newcomer cannot slip in between.
class AsyncMutex {
 public:
  // Holds the lock until destroyed or unlocked.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { Unlock(); }
    void Unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is free and takes it. Fails only when the waiting
  // coroutine is cancelled before its turn; the lock is then not held.
  Task<Result<Guard>> Lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    Waiter waiter(*this, executor);
    // Whether woken by unlock() or by cancellation, `granted` tells which.
    co_await waiter.timer.async_wait(kUseTuple);
    if (waiter.granted) co_return Guard(this);
    co_return Fail(FromBoost(asio::error::operation_aborted));
  }

  bool Locked() const { return locked_; }

 private:
  // A waiter sleeps on a timer that never expires; unlock() wakes it by
  // cancelling the timer after marking the lock as passed to it.
  struct Waiter {
    Waiter(AsyncMutex& mutex, const asio::any_io_executor& executor)
        : mutex(mutex), timer(executor, asio::steady_timer::time_point::max()) {
      position = mutex.waiters_.insert(mutex.waiters_.end(), this);
    }
    ~Waiter() {
      if (!granted) mutex.waiters_.erase(position);
    }
    AsyncMutex& mutex;
    asio::steady_timer timer;
    bool granted = false;
    std::list<Waiter*>::iterator position;
  };

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  bool locked_ = false;
  std::list<Waiter*> waiters_;
};

}  // namespace corvane
