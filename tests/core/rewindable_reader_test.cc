/*
 * Drives a RewindableReader over a fake in-memory source and checks what it serves after Rewind.
 * Each test first reads through the wrapper, then rewinds, then drains it with ReadToEnd, which
 * also captures the error that ended the stream. A rewind depends on how much was read before it,
 * so the reads have to come first.
 */
#include "core/rewindable_reader.h"

#include <gtest/gtest.h>

#include "core/fake_io.h"
#include "support/run_task.h"

namespace corvane {
namespace {

using testing::FakeReader;

// Reads `reader` to its end, `read_size` bytes at most per read, and
// returns what it served before the end (or the error that ended it).
std::string ReadToEnd(asio::io_context& io, Reader& reader, size_t read_size, Error* failure = nullptr) {
  std::string out;
  std::vector<uint8_t> buffer(read_size);
  for (;;) {
    IoResult read = testing::RunTask(io, reader.Read(buffer));
    // The bytes are taken before the error is looked at, so a read that returns data together with
    // its error loses nothing.
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
    if (read.err) {
      if (failure) *failure = read.err;
      return out;
    }
  }
}

TEST(RewindableReaderTest, ServesWhatItReadOnceMoreWithinItsLimit) {
  struct Case {
    std::string name;
    size_t limit;
    size_t first_read;  // bytes read before rewinding
    bool rewinds;
  } cases[] = {
      {"whole body within the limit", 64, 10, true},
      {"part of the body", 10, 4, true},
      {"exactly the limit", 10, 10, true},
      {"past the limit", 6, 10, false},
      {"nothing read yet", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeReader source("abcdefghij", 3);
    RewindableReader reader(source, c.limit);
    std::vector<uint8_t> buffer(c.first_read);
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until exactly `first_read`
    // bytes are in. The subspan shrinks with each round and keeps the total from overshooting.
    while (got < c.first_read) {
      IoResult read = testing::RunTask(io, reader.Read(Bytes(buffer).subspan(got)));
      ASSERT_FALSE(read.err) << read.err.Message();
      got += read.n;
    }
    ASSERT_EQ(reader.Rewind(), c.rewinds);
    Error end;
    std::string rest = ReadToEnd(io, reader, 4, &end);
    EXPECT_TRUE(end.SameAs(ErrEOF())) << end.Message();
    // With limit 6 and ten bytes read, Rewind refuses and the source is already used up, so
    // nothing is left. With limit 10 and four bytes read, the four are replayed and the other six
    // follow from the source.
    EXPECT_EQ(rest, c.rewinds ? "abcdefghij" : "");
  }
}

TEST(RewindableReaderTest, PassesTheSourcesFailureOnAndKeepsWhatCameBefore) {
  asio::io_context io;
  FakeReader source("abcd", 2);
  source.end = Error::New("body source broke");
  RewindableReader reader(source, 64);
  Error failure;
  EXPECT_EQ(ReadToEnd(io, reader, 8, &failure), "abcd");
  EXPECT_EQ(failure.Message(), "body source broke");
  ASSERT_TRUE(reader.Rewind());
  // The second pass has to end in the same failure, not in a plain end of stream: a rewind replays
  // the bytes but does not hide that the body was cut short.
  EXPECT_EQ(ReadToEnd(io, reader, 8, &failure), "abcd");
  EXPECT_EQ(failure.Message(), "body source broke");
}

}  // namespace
}  // namespace corvane
