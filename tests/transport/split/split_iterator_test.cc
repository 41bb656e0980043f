/*
 * Checks the number sequence that drives the splitting: segment sizes in list order, then zeros,
 * with each iterator keeping its own place in the list.
 */
#include "transport/split/split_iterator.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::split {
namespace {

// Takes the iterator by reference so that its position carries over to the next call; a copy would
// leave the caller's iterator where it was.
std::vector<int64_t> Take(SplitIterator& next, size_t count) {
  std::vector<int64_t> values;
  for (size_t i = 0; i < count; ++i) values.push_back(next());
  return values;
}

// Entries are {Count, Bytes}: Count segments of Bytes each. The end is 0 for
// good, and entries that are not positive in both never count.
TEST(RepeatedSplitIteratorTest, YieldsEachEntryCountTimesThenZero) {
  struct Case {
    const char* name;
    std::vector<RepeatedSplit> splits;
    std::vector<int64_t> want;
  } cases[] = {
      {"100 then 5 of 2", {{1, 100}, {5, 2}}, {100, 2, 2, 2, 2, 2, 0, 0, 0}},
      {"3 of 1", {{3, 1}}, {1, 1, 1, 0, 0}},
      {"zero count, negative bytes, 4", {{0, 5}, {1, -2}, {1, 4}}, {4, 0, 0}},
      {"only ignored entries", {{1, 0}, {1, -3}, {7, 0}, {-1, 9}}, {0, 0}},
      {"empty", {}, {0, 0}},
      {"ignored entries between", {{2, 3}, {0, 0}, {-5, 1}, {1, 7}}, {3, 3, 7, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitIterator next = NewRepeatedSplitIterator(c.splits);
    // The zeros at the end of `want` make Take call past the end, which checks that the end is
    // stable.
    EXPECT_EQ(Take(next, c.want.size()), c.want);
  }
}

TEST(RepeatedSplitIteratorTest, IteratorsOfOneListDoNotShareTheirPosition) {
  std::vector<RepeatedSplit> splits{{2, 3}, {1, 8}};
  SplitIterator first = NewRepeatedSplitIterator(splits);
  EXPECT_EQ(Take(first, 2), (std::vector<int64_t>{3, 3}));
  // Made when the first iterator has already given 3, 3; it still starts at 3, while the first
  // goes on with 8.
  SplitIterator second = NewRepeatedSplitIterator(splits);
  EXPECT_EQ(Take(second, 4), (std::vector<int64_t>{3, 3, 8, 0}));
  EXPECT_EQ(Take(first, 2), (std::vector<int64_t>{8, 0}));
}

}  // namespace
}  // namespace corvane::split
