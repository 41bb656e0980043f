#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/io.h"

namespace corvane::testing {

// Serves the given pieces in order, each through as many reads as the
// caller's buffers need, then ends; so a stream arrives broken where a test
// wants it. Remembers the size of every buffer it was handed.
class PiecesReader final : public Reader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  Task<IoResult> Read(Bytes buffer) override {
    buffer_sizes.push_back(buffer.size());
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) co_return IoResult{0, ErrEOF()};
    std::string& piece = pieces_[next_];
    size_t n = std::min(buffer.size(), piece.size());
    std::copy_n(piece.begin(), n, buffer.begin());
    piece.erase(0, n);
    co_return IoResult{n, {}};
  }

  std::vector<size_t> buffer_sizes;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

}  // namespace corvane::testing
