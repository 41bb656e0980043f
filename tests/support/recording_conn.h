#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/io.h"
#include "core/limited_reader.h"
#include "transport/address/address.h"
#include "transport/connection.h"

namespace corvane::testing {

// A connection that keeps every write operation apart, so a test sees where
// a transform cut the stream, and not only what it sent. Past `limit` bytes
// in all a write takes only what fits and reports `fail`. Reads end at once.
class RecordingConn : public transport::StreamConn {
 public:
  Task<IoResult> Write(ConstBytes data) override { co_return Record(data, false); }
  Task<IoResult> Read(Bytes) override { co_return IoResult{0, ErrEOF()}; }

  Error Close() override { return {}; }
  Error CloseRead() override { return {}; }
  Task<Error> CloseWrite() override { co_return Error(); }
  transport::NetAddrPtr LocalAddr() const override { return Address(); }
  transport::NetAddrPtr RemoteAddr() const override { return Address(); }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  // Everything written, in order.
  std::string Written() const {
    std::string all;
    for (const std::string& write : writes) all += write;
    return all;
  }
  // The length of every write operation.
  std::vector<size_t> WriteSizes() const {
    std::vector<size_t> sizes;
    for (const std::string& write : writes) sizes.push_back(write.size());
    return sizes;
  }

  std::vector<std::string> writes;  // one entry per write operation
  std::vector<bool> gathered;       // per operation: whether it was a gather write
  size_t limit = SIZE_MAX;
  Error fail = Error::New("write failed");

 protected:
  IoResult Record(ConstBytes data, bool gather) {
    size_t n = std::min(data.size(), limit - std::min(limit, taken_));
    writes.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    gathered.push_back(gather);
    taken_ += n;
    return IoResult{n, n < data.size() ? fail : Error()};
  }

 private:
  static transport::NetAddrPtr Address() { return std::make_shared<transport::domainAddr>("tcp", "recording:0"); }

  size_t taken_ = 0;  // bytes in `writes`
};

// Offers the gather write, recorded as one operation, as the TCP connection
// does.
class GatherRecordingConn : public RecordingConn, public transport::GatherWriter {
 public:
  Task<IoResult> WriteBoth(ConstBytes first, ConstBytes second) override {
    std::vector<uint8_t> both(first.begin(), first.end());
    both.insert(both.end(), second.begin(), second.end());
    co_return Record(both, true);
  }
};

// Offers ReadFrom as well, like the TCP connection: each read from the
// source becomes one write. Remembers the sources it was handed, and how much
// of each it was allowed to take: the limit of a LimitedReader, else "all".
class CopyingRecordingConn final : public GatherRecordingConn, public ReaderFrom {
 public:
  Task<CopyResult> ReadFrom(Reader& source) override {
    sources.push_back(&source);
    auto* limited = dynamic_cast<LimitedReader*>(&source);
    read_froms.push_back(limited ? std::to_string(limited->Left()) : "all");
    co_return co_await CopyBuffer(*this, source);
  }

  std::vector<const Reader*> sources;
  std::vector<std::string> read_froms;
};

}  // namespace corvane::testing
