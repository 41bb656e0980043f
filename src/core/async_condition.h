#pragma once

#include <functional>
#include <list>

#include "core/asio.h"

namespace corvane {

// Lets coroutines that share one io_context thread wait for a state that
// other coroutines change. A waiter tests its own condition when it starts
// and after every notification, so a change made before it got to wait is
// never missed. Cancelling a wait takes nothing from anyone: what changed is
// still there for the next look.
class AsyncCondition {
 public:
  AsyncCondition() = default;
  AsyncCondition(const AsyncCondition&) = delete;
  AsyncCondition& operator=(const AsyncCondition&) = delete;

  // Every current waiter looks at its condition again.
  void NotifyAll() {
    for (asio::steady_timer* timer : waiters_) timer->cancel();
  }

  // Completes once `ready()` holds, or when the waiting coroutine is cancelled.
  Task<void> WaitUntil(std::function<bool()> ready) {
    if (ready()) co_return;
    // A timer that never expires; NotifyAll wakes it by cancelling the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    Waiter waiter(waiters_, &timer);
    while (!ready()) {
      co_await timer.async_wait(kUseTuple);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

 private:
  // Listed while waiting, even when the wait ends by the coroutine's frame
  // being destroyed.
  class Waiter {
   public:
    Waiter(std::list<asio::steady_timer*>& list, asio::steady_timer* timer)
        : list_(list), position_(list.insert(list.end(), timer)) {}
    ~Waiter() { list_.erase(position_); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   private:
    std::list<asio::steady_timer*>& list_;
    std::list<asio::steady_timer*>::iterator position_;
  };

  std::list<asio::steady_timer*> waiters_;
};

}  // namespace corvane
