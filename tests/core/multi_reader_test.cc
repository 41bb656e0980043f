#include "core/multi_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/run_task.h"

namespace corvane {
namespace {

using testing::AsString;
using testing::CallLog;
using testing::FakeReader;
using testing::FakeWaitingReader;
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

// Bytes still in the prefix can be read at once; after them, waiting is the
// rest's business, and a rest that cannot wait is read without one.
TEST(PrefixedReaderTest, WaitsOnTheRestOnlyOnceThePrefixIsServed) {
  asio::io_context io;
  CallLog calls;
  auto rest = std::make_shared<FakeWaitingReader>("cd", SIZE_MAX, calls);
  PrefixedReader reader({'a', 'b'}, rest);
  std::vector<uint8_t> buffer(16);

  EXPECT_FALSE(RunTask(io, reader.WaitReadable()));
  EXPECT_TRUE(calls.empty());
  IoResult prefix = RunTask(io, reader.Read(buffer));
  EXPECT_EQ(AsString(ConstBytes(buffer.data(), prefix.n)), "ab");

  rest->wait_error = Error::New("connection reset");
  Error waited = RunTask(io, reader.WaitReadable());
  EXPECT_TRUE(waited.SameAs(rest->wait_error)) << waited.Message();
  EXPECT_EQ(calls, CallLog{"wait"});
}

TEST(PrefixedReaderTest, ARestThatCannotWaitIsReadyAtOnce) {
  asio::io_context io;
  auto rest = std::make_shared<FakeReader>("cd");
  PrefixedReader reader({}, rest);

  EXPECT_FALSE(RunTask(io, reader.WaitReadable()));
  EXPECT_TRUE(rest->buffer_sizes.empty()) << "waiting read nothing";
}

}  // namespace
}  // namespace corvane
