#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io.h"

namespace corvane::testing {

// The capability calls the fakes saw, in order, as "<name>.WriteTo" or "<name>.ReadFrom".
using CallLog = std::vector<std::string>;

inline ConstBytes AsBytes(std::string_view text) {
  return ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

inline std::string AsString(ConstBytes bytes) { return std::string(bytes.begin(), bytes.end()); }

// Serves `data` in reads of at most `chunk` bytes, then ends with `end` (EOF
// unless changed). Remembers the size of every buffer it was handed.
class FakeReader : public Reader {
 public:
  explicit FakeReader(std::string data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}

  Task<IoResult> Read(Bytes buffer) override {
    buffer_sizes.push_back(buffer.size());
    size_t n = std::min({buffer.size(), chunk_, data_.size() - offset_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
    offset_ += n;
    bool at_end = offset_ == data_.size();
    // A reader may report the end together with its last bytes.
    if (at_end && (n == 0 || end_with_last_chunk)) co_return IoResult{n, end};
    co_return IoResult{n, {}};
  }

  std::string Remaining() const { return data_.substr(offset_); }
  void Consume() { offset_ = data_.size(); }

  Error end = ErrEOF();
  bool end_with_last_chunk = false;
  std::vector<size_t> buffer_sizes;

 private:
  std::string data_;
  size_t chunk_;
  size_t offset_ = 0;
};

// A reader that can be waited on: logs every wait and read, and answers
// waits with `wait_error`.
class FakeWaitingReader final : public FakeReader, public ReadableWaiter {
 public:
  FakeWaitingReader(std::string data, size_t chunk, CallLog& log) : FakeReader(std::move(data), chunk), log_(log) {}

  Task<Error> WaitReadable() override {
    log_.push_back("wait");
    co_return wait_error;
  }
  Task<IoResult> Read(Bytes buffer) override {
    log_.push_back("read");
    co_return co_await FakeReader::Read(buffer);
  }

  Error wait_error;

 private:
  CallLog& log_;
};

// Collects what is written. Past `limit` bytes in total it takes only what
// fits and reports `fail` (or, with no `fail`, a silent short count).
class FakeWriter : public Writer {
 public:
  Task<IoResult> Write(ConstBytes data) override {
    ++writes;
    size_t n = std::min(data.size(), limit - std::min(limit, received.size()));
    received.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return IoResult{n, n < data.size() ? fail : Error()};
  }

  std::string received;
  int writes = 0;
  size_t limit = SIZE_MAX;
  Error fail;
};

// A reader that offers WriteTo: hands all its data to the destination in one write.
class FakeWriterToReader final : public FakeReader, public WriterTo {
 public:
  FakeWriterToReader(std::string name, std::string data, CallLog& log)
      : FakeReader(std::move(data)), name_(std::move(name)), log_(log) {}

  Task<CopyResult> WriteTo(Writer& destination) override {
    log_.push_back(name_ + ".WriteTo");
    std::string rest = Remaining();
    Consume();
    IoResult written = co_await destination.Write(AsBytes(rest));
    co_return CopyResult{static_cast<int64_t>(written.n), written.err};
  }

 private:
  std::string name_;
  CallLog& log_;
};

// A writer that offers ReadFrom: drains the source with the plain buffered copy.
class FakeReaderFromWriter final : public FakeWriter, public ReaderFrom {
 public:
  FakeReaderFromWriter(std::string name, CallLog& log) : name_(std::move(name)), log_(log) {}

  Task<CopyResult> ReadFrom(Reader& source) override {
    log_.push_back(name_ + ".ReadFrom");
    co_return co_await CopyBuffer(*this, source);
  }

 private:
  std::string name_;
  CallLog& log_;
};

}  // namespace corvane::testing
