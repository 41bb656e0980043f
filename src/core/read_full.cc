/*
 * Reads repeatedly into the unfilled tail of the buffer.
 */
#include "core/read_full.h"

namespace corvane {

Task<IoResult> ReadFull(Reader& source, Bytes buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    IoResult read = co_await source.Read(buffer.subspan(filled));
    filled += read.n;
    // Checked before the error, so a last read that fills the buffer and also brings end of stream
    // is a success.
    if (filled == buffer.size()) break;
    if (read.err) {
      if (Is(read.err, ErrEOF())) co_return IoResult{filled, filled == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      co_return IoResult{filled, read.err};
    }
  }
  co_return IoResult{filled, {}};
}

}  // namespace corvane
