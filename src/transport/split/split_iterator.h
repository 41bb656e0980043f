#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace corvane::split {

// Count consecutive segments of Bytes bytes each.
struct RepeatedSplit {
  int64_t Count = 0;
  int64_t Bytes = 0;
};

// The length of a connection's next segment; 0 once there are no more split
// positions, and on every call after that.
using SplitIterator = std::function<int64_t()>;

// Walks `splits` in order. Entries whose Count or Bytes is not positive are
// dropped, so they never split anything.
SplitIterator NewRepeatedSplitIterator(std::vector<RepeatedSplit> splits);

}  // namespace corvane::split
