#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <tuple>

#include "core/asio.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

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

namespace corvane::transport {

// What every operation on a socket checks first and reports after: the
// closed flag and the deadline of its direction.
class SocketGuard {
 public:
  explicit SocketGuard(const asio::any_io_executor& executor) : read_(executor), write_(executor) {}

  bool Closed() const { return closed_; }
  // Marks the socket closed and drops both deadlines; false if it already was.
  bool MarkClosed() {
    if (closed_) return false;
    closed_ = true;
    read_.Set({});
    write_.Set({});
    return true;
  }
  void SetDeadline(TimePoint deadline) {
    read_.Set(deadline);
    write_.Set(deadline);
  }
  void SetReadDeadline(TimePoint deadline) { read_.Set(deadline); }
  void SetWriteDeadline(TimePoint deadline) { write_.Set(deadline); }

  // Runs one operation: `start(token)` must start it with that completion
  // token, whose result is (error_code) or (error_code, count).
  template <typename Start>
  Task<IoResult> RunRead(Start start) {
    co_return co_await Run(read_, std::move(start));
  }
  template <typename Start>
  Task<IoResult> RunWrite(Start start) {
    co_return co_await Run(write_, std::move(start));
  }

 private:
  template <typename Start>
  Task<IoResult> Run(DirectionDeadline& deadline, Start start) {
    if (closed_) co_return IoResult{0, ErrClosed()};
    if (deadline.Expired()) co_return IoResult{0, ErrTimeout()};
    auto outcome = co_await start(deadline.Token());
    deadline.EndOperation();
    IoResult result;
    if constexpr (std::tuple_size_v<decltype(outcome)> == 2) result.n = std::get<1>(outcome);
    if (const auto& ec = std::get<0>(outcome)) result.err = deadline.ErrorFor(ec, closed_);
    co_return result;
  }

  DirectionDeadline read_;
  DirectionDeadline write_;
  bool closed_ = false;
};

}  // namespace corvane::transport
