#include "core/await_context.h"

namespace corvane {

Task<void> WaitDone(Context ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ctx.Deadline().value_or(TimePoint::max()));
  auto registration = ctx.OnCancel([&timer] { timer.cancel(); });
  while (!ctx.Err()) {
    auto [ec] = co_await timer.async_wait(kUseTuple);
    (void)ec;  // Either the deadline, a cancel of the Context, or of this wait.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace corvane
