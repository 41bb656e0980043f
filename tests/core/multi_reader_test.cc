#include "core/multi_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/run_task.h"

namespace corvane {
namespace {

using testing::AsString;
using testing::FakeReader;
using testing::RunTask;

struct Collected {
  std::string data;
  std::vector<size_t> counts;  // of every read, the last one included
  Error end;
};

Collected ReadToError(asio::io_context& io, Reader& reader) {
  Collected out;
  std::vector<uint8_t> buffer(16);
  for (;;) {
    IoResult read = RunTask(io, reader.Read(buffer));
    out.data += AsString(ConstBytes(buffer.data(), read.n));
    out.counts.push_back(read.n);
    if (read.err) {
      out.end = read.err;
      return out;
    }
  }
}

TEST(MultiReaderTest, ReadsEachReaderToItsEndInTurn) {
  asio::io_context io;
  FakeReader first("ab");
  first.end_with_last_chunk = true;  // the end comes with the last bytes
  FakeReader empty("");
  FakeReader last("cde", 2);
  last.end_with_last_chunk = true;
  MultiReader reader({first, empty, last});

  Collected got = ReadToError(io, reader);
  EXPECT_EQ(got.data, "abcde");
  // Only the last reader's end is passed on, with its last bytes.
  EXPECT_EQ(got.counts, (std::vector<size_t>{2, 2, 1}));
  EXPECT_TRUE(got.end.SameAs(ErrEOF())) << got.end.Message();
  std::vector<uint8_t> buffer(4);
  IoResult after = RunTask(io, reader.Read(buffer));
  EXPECT_EQ(after.n, 0u);
  EXPECT_TRUE(after.err.SameAs(ErrEOF()));
}

TEST(MultiReaderTest, AnErrorStopsAtTheReaderThatFailed) {
  asio::io_context io;
  FakeReader failing("ab");
  failing.end = Error::New("broken");
  FakeReader never("cd");
  MultiReader reader({failing, never});

  Collected got = ReadToError(io, reader);
  EXPECT_EQ(got.data, "ab");
  EXPECT_TRUE(got.end.SameAs(failing.end)) << got.end.Message();
  EXPECT_TRUE(never.buffer_sizes.empty());
}

}  // namespace
}  // namespace corvane
