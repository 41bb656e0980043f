/*
 * Serves a byte vector held in memory through the asynchronous Reader interface, without ever
 * suspending.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/io.h"

namespace corvane {

// Hands out bytes it owns, then end of stream.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  Task<IoResult> Read(Bytes buffer) override {
    // An empty buffer gets zero bytes and no error before the end, but end of stream once all
    // bytes are read.
    if (offset_ == bytes_.size()) co_return IoResult{0, ErrEOF()};
    size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    if (n > 0) std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    co_return IoResult{n, {}};
  }

 private:
  std::vector<uint8_t> bytes_;
  // Never exceeds bytes_.size(), so the subtraction in Read cannot wrap.
  size_t offset_ = 0;
};

}  // namespace corvane
