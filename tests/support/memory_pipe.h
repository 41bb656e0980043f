#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/asio.h"
#include "transport/address/address.h"
#include "transport/connection.h"

namespace corvane::testing {

// Two connected in-memory stream ends on one io_context: what one writes, the
// other reads, so a test can play the peer of a protocol step by step.
// Each direction holds at most `capacity` unread bytes; a write waits for
// room, as on a socket whose peer does not read. Both directions honour
// their deadlines (ErrTimeout), half-closes and Close (ErrClosed); reading
// after the peer ended its writes gives ErrEOF, and writing to a peer that
// closed fails with a broken pipe.
class MemoryPipe final : public transport::StreamConn {
 public:
  // The two ends of a new pipe.
  static std::pair<std::shared_ptr<MemoryPipe>, std::shared_ptr<MemoryPipe>> New(
      const asio::any_io_executor& executor, size_t capacity = std::numeric_limits<size_t>::max()) {
    auto shared = std::make_shared<State>(capacity);
    auto a = std::make_shared<MemoryPipe>(executor, shared, 0);
    auto b = std::make_shared<MemoryPipe>(executor, shared, 1);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

  struct State;
  MemoryPipe(const asio::any_io_executor& executor, std::shared_ptr<State> state, int side)
      : state_(std::move(state)), side_(side), read_wake_(executor), write_wake_(executor) {}

  Task<IoResult> Read(Bytes buffer) override {
    while (true) {
      if (read_closed_) co_return IoResult{0, ErrClosed()};
      std::string& in = Inbound();
      if (!in.empty()) {
        size_t n = std::min(buffer.size(), in.size());
        std::copy_n(in.data(), n, buffer.data());
        in.erase(0, n);
        WakePeerWriter();
        co_return IoResult{n, {}};
      }
      if (state_->ended[1 - side_]) co_return IoResult{0, ErrEOF()};
      if (Passed(read_deadline_)) co_return IoResult{0, ErrTimeout()};
      co_await Wait(read_wake_, read_deadline_);
    }
  }

  Task<IoResult> Write(ConstBytes data) override {
    writes_.push_back(data.size());
    size_t done = 0;
    while (true) {
      if (write_closed_) co_return IoResult{done, ErrClosed()};
      if (state_->closed[1 - side_])
        co_return IoResult{done, Error::FromCode(std::make_error_code(std::errc::broken_pipe))};
      std::string& out = Outbound();
      size_t room = state_->capacity - std::min(state_->capacity, out.size());
      size_t n = std::min(room, data.size() - done);
      out.append(reinterpret_cast<const char*>(data.data()) + done, n);
      done += n;
      if (n > 0) WakePeerReader();
      if (done == data.size()) co_return IoResult{done, {}};
      if (Passed(write_deadline_)) co_return IoResult{done, ErrTimeout()};
      co_await Wait(write_wake_, write_deadline_);
    }
  }

  Error Close() override {
    if (read_closed_ && write_closed_ && state_->closed[side_]) return ErrClosed();
    read_closed_ = write_closed_ = true;
    state_->closed[side_] = true;
    state_->ended[side_] = true;
    read_wake_.cancel();
    write_wake_.cancel();
    WakePeerReader();
    WakePeerWriter();
    return {};
  }
  Error CloseRead() override {
    read_closed_ = true;
    read_wake_.cancel();
    return {};
  }
  Task<Error> CloseWrite() override {
    write_closed_ = true;
    state_->ended[side_] = true;
    write_wake_.cancel();
    WakePeerReader();
    co_return Error();
  }
  transport::NetAddrPtr LocalAddr() const override { return Address(side_); }
  transport::NetAddrPtr RemoteAddr() const override { return Address(1 - side_); }
  Error SetDeadline(TimePoint deadline) override {
    SetReadDeadline(deadline);
    return SetWriteDeadline(deadline);
  }
  Error SetReadDeadline(TimePoint deadline) override {
    read_deadline_ = deadline;
    read_wake_.cancel();
    return {};
  }
  Error SetWriteDeadline(TimePoint deadline) override {
    write_deadline_ = deadline;
    write_wake_.cancel();
    return {};
  }

  // The size of every Write call on this end, in order.
  const std::vector<size_t>& Writes() const { return writes_; }
  // Unread bytes waiting for this end.
  size_t Pending() const { return state_->buffered[side_].size(); }
  // Whether this end was closed.
  bool Closed() const { return state_->closed[side_]; }

  struct State {
    explicit State(size_t capacity) : capacity(capacity) {}
    size_t capacity;
    std::array<std::string, 2> buffered;  // unread bytes for side 0 and side 1
    std::array<bool, 2> ended{};          // side i writes no more
    std::array<bool, 2> closed{};         // side i is closed
  };

 private:
  static transport::NetAddrPtr Address(int side) {
    return std::make_shared<transport::domainAddr>("tcp", side == 0 ? "pipe:0" : "pipe:1");
  }
  static bool Passed(TimePoint deadline) { return deadline != TimePoint{} && Clock::now() >= deadline; }
  static Task<void> Wait(asio::steady_timer& wake, TimePoint deadline) {
    wake.expires_at(deadline == TimePoint{} ? TimePoint::max() : deadline);
    co_await wake.async_wait(kUseTuple);
  }
  std::string& Inbound() { return state_->buffered[side_]; }
  std::string& Outbound() { return state_->buffered[1 - side_]; }
  void WakePeerReader() {
    if (auto peer = peer_.lock()) peer->read_wake_.cancel();
  }
  void WakePeerWriter() {
    if (auto peer = peer_.lock()) peer->write_wake_.cancel();
  }

  std::shared_ptr<State> state_;
  int side_;
  std::weak_ptr<MemoryPipe> peer_;
  asio::steady_timer read_wake_;
  asio::steady_timer write_wake_;
  TimePoint read_deadline_{};
  TimePoint write_deadline_{};
  bool read_closed_ = false;
  bool write_closed_ = false;
  std::vector<size_t> writes_;
};

}  // namespace corvane::testing
