/*
 * Gives the base's ReadFrom the rewritten records as a plain byte stream. The first reader runs
 * until the writer is done, then the second supplies the pending header and what one read of the
 * source brings. Both advance the shared writer as they fill the buffer, so bytes count as written
 * once they are copied out.
 */
#include "transport/tlsfrag/record_readers.h"

#include <algorithm>

namespace corvane::tlsfrag {

Task<Error> fixedLenFirstRecordReader::collectHeader() {
  while (!w.headerSpace().empty()) {
    IoResult read = co_await r.Read(w.headerSpace());
    rReadLen += static_cast<int64_t>(read.n);
    w.addHeaderBytes(read.n);
    if (read.err && !w.headerSpace().empty()) co_return read.err;
  }
  co_return Error();
}

Task<IoResult> fixedLenFirstRecordReader::Read(Bytes buffer) {
  if (w.done()) co_return IoResult{0, ErrEOF()};
  if (!w.headerCollected()) {
    // A source that ends or fails before the header is whole leaves the
    // bytes held back; its error is not ours to pass on.
    Error failed = co_await collectHeader();
    if (failed || w.done()) co_return IoResult{0, ErrEOF()};
  }

  ConstBytes header = w.firstHeaderLeft();
  size_t copied = std::min(header.size(), buffer.size());
  std::copy_n(header.begin(), copied, buffer.begin());
  w.addFirstRecordBytes(copied);
  // A buffer of 3 is filled by header bytes alone; the next call brings the other two with payload
  // behind them.
  if (!header.empty() && copied == buffer.size()) co_return IoResult{copied, {}};

  Bytes rest = buffer.subspan(copied);
  // Capped at the end of the first record, so the second record's payload stays in the source
  // until its header has gone ahead.
  IoResult read = co_await r.Read(rest.first(std::min(rest.size(), w.firstRecordLeft())));
  rReadLen += static_cast<int64_t>(read.n);
  w.addFirstRecordBytes(read.n);
  co_return IoResult{copied + read.n, read.err};
}

Task<IoResult> fixedLenRemainingRecordReader::Read(Bytes buffer) {
  if (!w.done() || handedOver) co_return IoResult{0, ErrEOF()};
  ConstBytes header = w.pendingHeader();
  size_t copied = std::min(header.size(), buffer.size());
  std::copy_n(header.begin(), copied, buffer.begin());
  w.dropPendingHeader(copied);
  if (!w.pendingHeader().empty()) co_return IoResult{copied, {}};

  IoResult read = co_await r.Read(buffer.subspan(copied));
  rReadLen += static_cast<int64_t>(read.n);
  handedOver = !read.err;
  co_return IoResult{copied + read.n, read.err};
}

}  // namespace corvane::tlsfrag
