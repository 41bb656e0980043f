#pragma once

#include <cstdint>

#include "core/io.h"

namespace corvane {

// Reads at most `left` bytes of `source`, then reports end of stream. A
// writer that can move bytes below user space looks through it to its source
// and reports what it took with Consumed.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& source, uint64_t left) : source_(source), left_(left) {}

  Task<IoResult> Read(Bytes buffer) override;

  Reader& Source() const { return source_; }
  uint64_t Left() const { return left_; }
  void Consumed(uint64_t n) { left_ -= n; }

 private:
  Reader& source_;
  uint64_t left_;
};

}  // namespace corvane
