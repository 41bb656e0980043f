/*
 * Funnels a Context's cancellation, its deadline and the limit of the current phase into one call
 * of the close callback. The three handlers hold the shared State weakly and meet in Fire(), where
 * the first reason wins and is kept for Err(). Disarm() drops the callback, after which none of
 * them can close the connection.
 */
#include "transport/conn_watch.h"

#include <optional>

namespace corvane::transport {

struct ConnWatch::State {
  State(asio::any_io_executor executor, Context context, std::function<void()> close_conn)
      : ctx(std::move(context)), close(std::move(close_conn)), deadline_timer(executor), phase_timer(executor) {}

  void Fire(Error reason) {
    if (why || !close) return;
    why = std::move(reason);
    // Moved out before the call, so a callback that disarms or destroys the watch does not destroy
    // the function that is running.
    auto close_conn = std::move(close);
    close = nullptr;
    close_conn();
  }

  Context ctx;
  std::function<void()> close;
  Error why;
  Context::Registration registration;
  asio::steady_timer deadline_timer;
  asio::steady_timer phase_timer;
  uint64_t phase = 0;
};

ConnWatch::ConnWatch(asio::any_io_executor executor, Context ctx, std::function<void()> close)
    : state_(std::make_shared<State>(std::move(executor), std::move(ctx), std::move(close))) {
  // State owns the registration and the timers, so a handler owning State in turn could keep it
  // alive after the watch is gone.
  std::weak_ptr<State> weak = state_;
  state_->registration = state_->ctx.OnCancel([weak] {
    if (auto state = weak.lock()) state->Fire(state->ctx.Err());
  });
  if (auto deadline = state_->ctx.Deadline()) {
    state_->deadline_timer.expires_at(*deadline);
    state_->deadline_timer.async_wait([weak](const boost::system::error_code& ec) {
      auto state = weak.lock();
      if (!ec && state) state->Fire(ErrDeadlineExceeded());
    });
  }
}

ConnWatch::~ConnWatch() { Disarm(); }

void ConnWatch::LimitPhase(Clock::duration limit, Error why) {
  EndPhase();
  if (limit <= Clock::duration::zero()) return;
  std::weak_ptr<State> weak = state_;
  state_->phase_timer.expires_after(limit);
  state_->phase_timer.async_wait(
      [weak, phase = state_->phase, why = std::move(why)](const boost::system::error_code& ec) {
        auto state = weak.lock();
        // Cancelling a timer does not recall an expiry already queued. One armed in phase 1 finds
        // phase 2 after EndPhase() and does nothing.
        if (!ec && state && state->phase == phase) state->Fire(why);
      });
}

void ConnWatch::EndPhase() {
  ++state_->phase;
  state_->phase_timer.cancel();
}

void ConnWatch::Disarm() {
  state_->close = nullptr;
  state_->registration = {};
  state_->deadline_timer.cancel();
  EndPhase();
}

Error ConnWatch::Err() const {
  // A recorded reason outlives Disarm(); a watch disarmed before anything fired reports success,
  // whatever the Context does later.
  if (state_->why) return state_->why;
  // The Context may have ended a moment before its callbacks ran.
  return state_->close ? state_->ctx.Err() : Error();
}

}  // namespace corvane::transport
