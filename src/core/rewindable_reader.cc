/*
 * Replays kept bytes first, then reads the source and records what it gives, until the limit is
 * passed.
 */
#include "core/rewindable_reader.h"

#include <algorithm>

namespace corvane {

Task<IoResult> RewindableReader::Read(Bytes buffer) {
  if (offset_ < kept_.size()) {
    size_t n = std::min(buffer.size(), kept_.size() - offset_);
    std::copy_n(kept_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
    offset_ += n;
    co_return IoResult{n, {}};
  }
  IoResult read = co_await source_.Read(buffer);
  if (overflowed_ || read.n == 0) co_return read;
  // With a limit of 10 and 8 bytes kept, a read of 2 is still recorded, while a read of 4 drops
  // everything. The caller gets its bytes either way.
  if (kept_.size() + read.n > limit_) {
    overflowed_ = true;
    // Assigning a new vector gives the memory back, which clear() would not.
    kept_ = std::vector<uint8_t>();
    offset_ = 0;
    co_return read;
  }
  kept_.insert(kept_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
  offset_ = kept_.size();
  co_return read;
}

bool RewindableReader::Rewind() {
  if (overflowed_) return false;
  offset_ = 0;
  return true;
}

}  // namespace corvane
