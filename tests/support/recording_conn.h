#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/io.h"
#include "core/limited_reader.h"
#include "transport/address.h"
#include "transport/connection.h"

namespace corvane::testing {

// A connection that keeps every write call as an entry of its own, so a test
// sees where one write ended and the next began. Reads end at once. Past
// `limit` bytes in total a write takes only what fits and reports `fail`.
class RecordingConn : public transport::StreamConn {
 public:
  Task<IoResult> Read(Bytes) override { co_return IoResult{0, ErrEOF()}; }
  Task<IoResult> Write(ConstBytes data) override {
    size_t n = std::min(data.size(), limit - std::min(limit, total_));
    writes.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    total_ += n;
    co_return IoResult{n, n < data.size() ? fail : Error()};
  }
  Error Close() override { return {}; }
  Error CloseRead() override { return {}; }
  Error CloseWrite() override { return {}; }
  transport::NetAddrPtr LocalAddr() const override { return Address(); }
  transport::NetAddrPtr RemoteAddr() const override { return Address(); }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  // All writes in order: the stream the peer receives.
  std::string Stream() const {
    std::string all;
    for (const std::string& write : writes) all += write;
    return all;
  }
  // The length of every write call.
  std::vector<size_t> WriteSizes() const {
    std::vector<size_t> sizes;
    for (const std::string& write : writes) sizes.push_back(write.size());
    return sizes;
  }

  std::vector<std::string> writes;
  size_t limit = SIZE_MAX;
  Error fail;

 private:
  static transport::NetAddrPtr Address() { return std::make_shared<transport::domainAddr>("tcp", "memory:0"); }

  size_t total_ = 0;
};

// The same with ReadFrom, which drains the source with the plain buffered
// copy (one write per read of the source). Remembers how much of the source
// each call may take: the limit of a LimitedReader, or "all" for anything else.
class RecordingReaderFromConn final : public RecordingConn, public ReaderFrom {
 public:
  Task<CopyResult> ReadFrom(Reader& source) override {
    auto* limited = dynamic_cast<LimitedReader*>(&source);
    read_froms.push_back(limited ? std::to_string(limited->Left()) : "all");
    co_return co_await CopyBuffer(*this, source);
  }

  std::vector<std::string> read_froms;
};

}  // namespace corvane::testing
