#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>

#include "core/asio.h"
#include "core/context.h"
#include "core/error.h"

namespace corvane::transport {

// The deadline of one direction of a socket. An operation in that direction
// binds Slot(); when the deadline passes the pending operation is cancelled
// and the caller reports ErrTimeout through ErrorFor().
class DirectionDeadline {
 public:
  explicit DirectionDeadline(const asio::any_io_executor& executor);
  ~DirectionDeadline();

  // A zero TimePoint removes the deadline.
  void Set(TimePoint deadline);
  bool Expired() const;

  // Completion token for the one pending operation of this direction.
  auto Token() { return asio::bind_cancellation_slot(BeginOperation(), kUseTuple); }
  void EndOperation() { state_->pending = false; }

  // The error to report for a failed operation: ErrClosed after Close,
  // ErrTimeout when the deadline cut it short, else the system's error.
  Error ErrorFor(const boost::system::error_code& ec, bool closed) const;

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    TimePoint deadline{};
    bool pending = false;
  };
  asio::cancellation_slot BeginOperation();
  std::shared_ptr<State> state_;
};

}  // namespace corvane::transport
