#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/asio.h"
#include "transport/address.h"
#include "transport/connection.h"

// A property of the code under test that must hold for every input; a
// failure aborts, so the fuzzer keeps the input that broke it.
#define FUZZ_CHECK(condition)                                                             \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (false)

namespace corvane::fuzz {

inline ConstBytes AsBytes(std::string_view text) {
  return ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Runs the loop until `task` and everything it started have finished. Nothing
// here waits on a timer or a socket, so a loop that still has work after
// a generous number of steps is a hang.
inline void RunToEnd(asio::io_context& io, Task<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
    done = true;
  });
  io.run();
  FUZZ_CHECK(done);
}

// A connection whose peer already sent `input` and then ended its side: reads
// hand the input out in pieces of at most `piece` bytes, then end of stream.
// Writes are kept. Reads never wait, so deadlines have nothing to end.
class MemoryConn final : public transport::StreamConn {
 public:
  MemoryConn(std::string input, size_t piece) : input_(std::move(input)), piece_(std::max<size_t>(piece, 1)) {}

  Task<IoResult> Read(Bytes buffer) override {
    if (read_closed_) co_return IoResult{0, ErrClosed()};
    if (offset_ == input_.size()) co_return IoResult{0, ErrEOF()};
    size_t n = std::min({buffer.size(), piece_, input_.size() - offset_});
    std::copy_n(input_.data() + offset_, n, buffer.data());
    offset_ += n;
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(ConstBytes data) override {
    if (write_closed_) co_return IoResult{0, ErrClosed()};
    written_.append(data.begin(), data.end());
    co_return IoResult{data.size(), {}};
  }
  Error Close() override {
    read_closed_ = write_closed_ = true;
    return {};
  }
  Error CloseRead() override {
    read_closed_ = true;
    return {};
  }
  Error CloseWrite() override {
    write_closed_ = true;
    return {};
  }
  transport::NetAddrPtr LocalAddr() const override { return Address(); }
  transport::NetAddrPtr RemoteAddr() const override { return Address(); }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  const std::string& Written() const { return written_; }

 private:
  static transport::NetAddrPtr Address() {
    return std::make_shared<transport::domainAddr>("tcp", "memory:0");
  }

  std::string input_;
  size_t piece_;
  size_t offset_ = 0;
  bool read_closed_ = false;
  bool write_closed_ = false;
  std::string written_;
};

}  // namespace corvane::fuzz
