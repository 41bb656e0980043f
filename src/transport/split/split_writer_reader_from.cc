#include "transport/split/split_writer_reader_from.h"

#include "core/limited_reader.h"

namespace corvane::split {

Task<CopyResult> splitWriterReaderFrom::ReadFrom(Reader& source) {
  CopyResult total;
  while (nextSplitBytes_ > 0) {
    const int64_t segment = nextSplitBytes_;
    // A LimitedReader, so a TCP connection still sees the TCP source behind
    // it and splices.
    LimitedReader limited(source, static_cast<uint64_t>(segment));
    CopyResult copied = co_await rf_.ReadFrom(limited);
    advance(copied.n);
    total.n += copied.n;
    // A source that ends before the position ends the copy, without error.
    if (copied.err || copied.n < segment) {
      total.err = copied.err;
      co_return total;
    }
  }
  CopyResult copied = co_await rf_.ReadFrom(source);
  advance(copied.n);
  total.n += copied.n;
  total.err = copied.err;
  co_return total;
}

}  // namespace corvane::split
