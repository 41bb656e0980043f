/*
 * Caps each read at the bytes still allowed and, at zero, reports the end without touching the
 * source.
 */
#include "core/limited_reader.h"

namespace corvane {

Task<IoResult> LimitedReader::Read(Bytes buffer) {
  if (left_ == 0) co_return IoResult{0, ErrEOF()};
  if (buffer.size() > left_) buffer = buffer.first(static_cast<size_t>(left_));
  IoResult read = co_await source_.Read(buffer);
  left_ -= read.n;
  co_return read;
}

}  // namespace corvane
