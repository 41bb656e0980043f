#pragma once

#include <cstdint>
#include <memory>

#include "core/io.h"
#include "transport/split/split_iterator.h"

namespace corvane::split {

// Hands the bytes before each split position and the bytes from it on to
// `writer` in separate writes. Positions count from the first byte of the
// stream, across write calls, so they do not depend on how the caller
// chunks its data.
class splitWriter : public Writer {
 public:
  splitWriter(std::shared_ptr<Writer> writer, SplitIterator nextSegmentLength);

  Task<IoResult> Write(ConstBytes data) override;

 protected:
  // Moves past `n` bytes that reached the underlying writer.
  void advance(int64_t n);

  // Bytes still to go before the next split position; 0 once there is none.
  int64_t nextSplitBytes_ = 0;

 private:
  std::shared_ptr<Writer> writer_;
  SplitIterator nextSegmentLength_;
};

}  // namespace corvane::split
