#include "transport/split/split_iterator.h"

#include <algorithm>
#include <deque>
#include <memory>

namespace corvane::split {

SplitIterator NewRepeatedSplitIterator(std::vector<RepeatedSplit> splits) {
  // Each iterator counts down its own copy, so iterators made from one list
  // never share a position.
  auto left = std::make_shared<std::deque<RepeatedSplit>>();
  std::copy_if(splits.begin(), splits.end(), std::back_inserter(*left),
               [](const RepeatedSplit& split) { return split.Count > 0 && split.Bytes > 0; });
  return [left]() -> int64_t {
    if (left->empty()) return 0;
    RepeatedSplit& first = left->front();
    int64_t bytes = first.Bytes;
    if (--first.Count == 0) left->pop_front();
    return bytes;
  };
}

}  // namespace corvane::split
