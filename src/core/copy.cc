/*
 * Picks the transfer path by probing both ends for a capability, source first, and falls back to a
 * loop of one write per read.
 */
#include "core/io.h"

namespace corvane {

Task<CopyResult> Copy(Writer& destination, Reader& source) {
  if (auto* writer_to = dynamic_cast<WriterTo*>(&source)) co_return co_await writer_to->WriteTo(destination);
  if (auto* reader_from = dynamic_cast<ReaderFrom*>(&destination)) co_return co_await reader_from->ReadFrom(source);
  co_return co_await CopyBuffer(destination, source);
}

Task<CopyResult> CopyBuffer(Writer& destination, Reader& source) {
  std::vector<uint8_t> buffer(kCopyBufferSize);
  // Named locals, since CopyBufferWhile takes its predicate by reference and views the buffer
  // across suspensions.
  const std::function<bool()> always = [] { return true; };
  PartialCopy copied = co_await CopyBufferWhile(destination, source, buffer, always);
  co_return copied.copied;
}

Task<PartialCopy> CopyBufferWhile(Writer& destination, Reader& source, Bytes buffer,
                                  const std::function<bool()>& more) {
  PartialCopy partial;
  CopyResult& total = partial.copied;
  // Holds for each early return below; only leaving the loop because `more()` failed resets it.
  partial.ended = true;
  while (more()) {
    IoResult read = co_await source.Read(buffer);
    // Bytes go out before the error is looked at, because one read may bring both.
    if (read.n > 0) {
      IoResult written = co_await destination.Write(ConstBytes(buffer.data(), read.n));
      total.n += static_cast<int64_t>(written.n);
      if (written.err) {
        total.err = written.err;
        co_return partial;
      }
      // Catches a writer that took fewer bytes without giving an error.
      if (written.n != read.n) {
        total.err = ErrShortWrite();
        co_return partial;
      }
    }
    if (read.err) {
      if (!Is(read.err, ErrEOF())) total.err = read.err;
      co_return partial;
    }
  }
  partial.ended = false;
  co_return partial;
}

}  // namespace corvane
