#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/io.h"

namespace corvane {

// Reads `source` and keeps what it handed out, as long as that stays within
// `limit` bytes, so that the same bytes can be read once more from the
// start: a request body that has to be sent again.
class RewindableReader final : public Reader {
 public:
  RewindableReader(Reader& source, size_t limit) : source_(source), limit_(limit) {}

  Task<IoResult> Read(Bytes buffer) override;

  // Starts over from the first byte. False, and nothing changes, once more
  // than `limit` bytes have been read: those are gone.
  bool Rewind();

 private:
  Reader& source_;
  size_t limit_;
  std::vector<uint8_t> kept_;
  size_t offset_ = 0;  // into kept_; at its end, reads go to the source
  bool overflowed_ = false;
};

}  // namespace corvane
