/*
 * Chains streams by remembering a position: an offset into the prefix, or the index of the current
 * reader. Neither reader mixes two origins in one read, so callers must accept short reads.
 */
#include "core/multi_reader.h"

#include <algorithm>

namespace corvane {

// With a 5-byte prefix and a 3-byte buffer the reads give 3, then 2, and only the next one goes to
// `rest_`.
Task<IoResult> PrefixedReader::Read(Bytes buffer) {
  if (offset_ < prefix_.size()) {
    size_t n = std::min(buffer.size(), prefix_.size() - offset_);
    std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
    offset_ += n;
    co_return IoResult{n, {}};
  }
  co_return co_await rest_->Read(buffer);
}

Task<Error> PrefixedReader::WaitReadable() {
  if (offset_ < prefix_.size()) co_return Error();
  auto* waiter = dynamic_cast<ReadableWaiter*>(rest_.get());
  // Without the capability this returns at once, so the Read that follows may still wait.
  if (waiter == nullptr) co_return Error();
  co_return co_await waiter->WaitReadable();
}

Task<CopyResult> PrefixedReader::WriteTo(Writer& destination) {
  CopyResult total;
  if (offset_ < prefix_.size()) {
    IoResult written = co_await destination.Write(ConstBytes(prefix_).subspan(offset_));
    // Advances by what went out even on failure, so a later call does not send those bytes again.
    offset_ += written.n;
    total.n = static_cast<int64_t>(written.n);
    if (written.err) {
      total.err = written.err;
      co_return total;
    }
  }
  CopyResult rest = co_await Copy(destination, *rest_);
  total.n += rest.n;
  total.err = rest.err;
  co_return total;
}

MultiReader::MultiReader(std::initializer_list<std::reference_wrapper<Reader>> readers) {
  for (Reader& reader : readers) readers_.push_back(&reader);
}

// An error other than end of stream leaves `current_` in place, so the next call reads the same
// reader again.
Task<IoResult> MultiReader::Read(Bytes buffer) {
  while (current_ < readers_.size()) {
    IoResult read = co_await readers_[current_]->Read(buffer);
    bool ended = Is(read.err, ErrEOF());
    // A reader that ends without bytes is skipped within the same call, so the caller never sees
    // an empty read for it.
    if (ended) ++current_;
    if (read.n > 0 || !ended) {
      // Bytes that came with the end of one reader are not the end of all.
      if (ended && current_ < readers_.size()) read.err = {};
      co_return read;
    }
  }
  co_return IoResult{0, ErrEOF()};
}

}  // namespace corvane
