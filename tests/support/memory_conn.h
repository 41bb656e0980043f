#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/asio.h"
#include "transport/address/address.h"
#include "transport/connection.h"

namespace corvane::testing {

// A connection whose peer already sent `input`: reads hand it out in pieces
// of at most `piece` bytes. Then the peer either ends its side at once, or,
// holding on, ends it once this side has ended its own (a client that reads
// the answer to the end) or after kPatience (a client that gives up on an
// answer that does not come, e.g. to a request it never finished): until
// then reads wait, bounded by the read deadline. Writes are kept.
class MemoryConn final : public transport::StreamConn {
 public:
  enum class End { kAtOnce, kAfterOurs };
  static constexpr auto kPatience = std::chrono::milliseconds(20);

  MemoryConn(const asio::any_io_executor& executor, std::string input, size_t piece, End end = End::kAtOnce)
      : input_(std::move(input)), piece_(std::max<size_t>(piece, 1)), end_(end), wake_(executor) {}

  Task<IoResult> Read(Bytes buffer) override {
    while (offset_ == input_.size()) {
      if (read_closed_) co_return IoResult{0, ErrClosed()};
      if (give_up_at_ == TimePoint{}) give_up_at_ = Clock::now() + kPatience;
      if (write_closed_ || end_ == End::kAtOnce || Clock::now() >= give_up_at_) co_return IoResult{0, ErrEOF()};
      if (read_deadline_ != TimePoint{} && Clock::now() >= read_deadline_) co_return IoResult{0, ErrTimeout()};
      wake_.expires_at(read_deadline_ == TimePoint{} ? give_up_at_ : std::min(read_deadline_, give_up_at_));
      co_await wake_.async_wait(kUseTuple);
    }
    if (read_closed_) co_return IoResult{0, ErrClosed()};
    size_t n = std::min({buffer.size(), piece_, input_.size() - offset_});
    std::copy_n(input_.data() + offset_, n, buffer.data());
    offset_ += n;
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(ConstBytes data) override {
    if (write_closed_) co_return IoResult{0, ErrClosed()};
    ++write_calls_;
    written_.append(data.begin(), data.end());
    co_return IoResult{data.size(), {}};
  }
  Error Close() override {
    read_closed_ = write_closed_ = true;
    wake_.cancel();
    return {};
  }
  Error CloseRead() override {
    read_closed_ = true;
    wake_.cancel();
    return {};
  }
  Task<Error> CloseWrite() override {
    write_closed_ = true;
    wake_.cancel();
    co_return Error();
  }
  transport::NetAddrPtr LocalAddr() const override { return Address(); }
  transport::NetAddrPtr RemoteAddr() const override { return Address(); }
  Error SetDeadline(TimePoint deadline) override { return SetReadDeadline(deadline); }
  Error SetReadDeadline(TimePoint deadline) override {
    read_deadline_ = deadline;
    wake_.cancel();
    return {};
  }
  // Writes never wait.
  Error SetWriteDeadline(TimePoint) override { return {}; }

  const std::string& Written() const { return written_; }
  size_t WriteCalls() const { return write_calls_; }
  bool Closed() const { return read_closed_ && write_closed_; }

 private:
  static transport::NetAddrPtr Address() { return std::make_shared<transport::domainAddr>("tcp", "memory:0"); }

  std::string input_;
  size_t piece_;
  End end_;
  size_t offset_ = 0;
  bool read_closed_ = false;
  bool write_closed_ = false;
  TimePoint read_deadline_{};
  TimePoint give_up_at_{};
  asio::steady_timer wake_;
  std::string written_;
  size_t write_calls_ = 0;
};

}  // namespace corvane::testing
