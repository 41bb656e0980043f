/*
 * Cuts short the pending operation of one direction once its deadline passes. Set() arms a timer
 * whose handler emits a cancellation signal, BeginOperation() marks an operation pending and hands
 * out that signal's slot, and ErrorFor() turns the resulting abort into ErrTimeout.
 */
#include "transport/direct/deadline.h"

#include <boost/asio/error.hpp>

namespace corvane::transport {

DirectionDeadline::DirectionDeadline(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

// The timer's handler shares ownership of State; without the cancel it would keep State alive
// until the deadline.
DirectionDeadline::~DirectionDeadline() { state_->timer.cancel(); }

void DirectionDeadline::Set(TimePoint deadline) {
  state_->deadline = deadline;
  state_->timer.cancel();
  if (deadline == TimePoint{}) return;
  if (Expired()) {
    if (state_->pending) state_->cancel.emit(asio::cancellation_type::terminal);
    return;
  }
  state_->timer.expires_at(deadline);
  state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
    // An expiry already queued when the deadline moved must not cut a later
    // operation, so the deadline in force is checked again.
    bool passed = state->deadline != TimePoint{} && Clock::now() >= state->deadline;
    if (!ec && passed && state->pending) state->cancel.emit(asio::cancellation_type::terminal);
  });
}

bool DirectionDeadline::Expired() const { return state_->deadline != TimePoint{} && Clock::now() >= state_->deadline; }

asio::cancellation_slot DirectionDeadline::BeginOperation() {
  state_->pending = true;
  return state_->cancel.slot();
}

Error DirectionDeadline::ErrorFor(const boost::system::error_code& ec, bool closed) const {
  if (closed) return ErrClosed();
  // An abort counts as a timeout only if the deadline has really passed; one with another cause
  // keeps its own error.
  if (ec == asio::error::operation_aborted && Expired()) return ErrTimeout();
  return FromBoost(ec);
}

}  // namespace corvane::transport
