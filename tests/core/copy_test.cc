/*
 * Checks how Copy picks a way to move bytes from a Reader to a Writer, and what count and error
 * the plain buffered loop reports. Copy prefers the source's WriteTo, then the destination's
 * ReadFrom, then the loop, while CopyBuffer goes straight to the loop. The fakes script chunk
 * sizes, end errors and write limits, and those with a capability note its use in a shared
 * CallLog. End of stream is the normal finish and must come back as success.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/fake_io.h"
#include "core/io.h"
#include "support/run_task.h"

namespace corvane {
namespace {

using corvane::testing::CallLog;
using corvane::testing::FakeReader;
using corvane::testing::FakeReaderFromWriter;
using corvane::testing::FakeWriter;
using corvane::testing::FakeWriterToReader;
using corvane::testing::RunTask;

constexpr size_t kCopyBufferSize = 32 * 1024;

// Repeats 23 letters, a period that does not divide the buffer size. 32768 % 23 is 16, so the
// second 32 KiB block starts with 'q' instead of 'a', and a repeated or swapped block shows up in
// the comparison.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

class CopyTest : public ::testing::Test {
 protected:
  // Blocks until the copy has finished, so the tests can inspect the fakes right after it returns.
  CopyResult RunCopy(Writer& destination, Reader& source) { return RunTask(io_, Copy(destination, source)); }
  CopyResult RunCopyBuffer(Writer& destination, Reader& source) {
    return RunTask(io_, CopyBuffer(destination, source));
  }

 private:
  asio::io_context io_;
};

TEST_F(CopyTest, PicksWriteToThenReadFromThenBuffer) {
  struct Case {
    const char* name;
    bool source_has_write_to;
    bool destination_has_read_from;
    CallLog want_calls;
  };
  const Case cases[] = {
      {"neither", false, false, {}},
      {"source has WriteTo", true, false, {"source.WriteTo"}},
      {"destination has ReadFrom", false, true, {"destination.ReadFrom"}},
      {"both: WriteTo wins", true, true, {"source.WriteTo"}},
  };
  const std::string data = Pattern(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes keep a reference to this log, so it is declared before them and outlives them. A
    // fresh one per case keeps calls from carrying over.
    CallLog calls;
    // Both ends are held through base pointers, so Copy has to discover the extra capability at
    // run time.
    std::unique_ptr<FakeReader> source = c.source_has_write_to
                                             ? std::make_unique<FakeWriterToReader>("source", data, calls)
                                             : std::make_unique<FakeReader>(data);
    std::unique_ptr<FakeWriter> destination = c.destination_has_read_from
                                                  ? std::make_unique<FakeReaderFromWriter>("destination", calls)
                                                  : std::make_unique<FakeWriter>();

    CopyResult result = RunCopy(*destination, *source);

    EXPECT_FALSE(result.err) << result.err.Message();
    EXPECT_EQ(result.n, static_cast<int64_t>(data.size()));
    EXPECT_EQ(destination->received, data);
    EXPECT_EQ(calls, c.want_calls);
  }
}

TEST_F(CopyTest, BufferedCopyReadsInto32KiBAndStopsAtEOFWithoutError) {
  // Makes 98404 bytes: three full buffers, then 100 bytes, then an empty read that carries EOF.
  const std::string data = Pattern(3 * kCopyBufferSize + 100);
  FakeReader source(data);
  FakeWriter destination;

  CopyResult result = RunCopy(destination, source);

  EXPECT_FALSE(result.err) << result.err.Message();
  EXPECT_EQ(result.n, static_cast<int64_t>(data.size()));
  EXPECT_EQ(destination.received, data);
  ASSERT_FALSE(source.buffer_sizes.empty());
  // The whole buffer is offered on every read, even when only 100 bytes are left.
  for (size_t size : source.buffer_sizes) EXPECT_EQ(size, kCopyBufferSize);
}

TEST_F(CopyTest, BytesThatArriveWithEOFAreWritten) {
  // The ten bytes arrive as 4, 4 and 2, the last two together with EOF, so the copy must write
  // before it looks at the error.
  FakeReader source("last words", 4);
  source.end_with_last_chunk = true;
  FakeWriter destination;

  CopyResult result = RunCopy(destination, source);

  EXPECT_FALSE(result.err) << result.err.Message();
  EXPECT_EQ(result.n, 10);
  EXPECT_EQ(destination.received, "last words");
}

TEST_F(CopyTest, ReadErrorIsReportedWithTheCountSoFar) {
  Error broken = Error::New("connection reset");
  // The reads bring 3, 3, 3 and 1 bytes. The error comes either in a fifth, empty read or with the
  // final byte, and the count is 10 both ways.
  for (bool with_last_chunk : {false, true}) {
    SCOPED_TRACE(with_last_chunk ? "error with the last bytes" : "error alone");
    FakeReader source("0123456789", 3);
    source.end = broken;
    source.end_with_last_chunk = with_last_chunk;
    FakeWriter destination;

    CopyResult result = RunCopy(destination, source);

    EXPECT_TRUE(result.err.SameAs(broken));
    EXPECT_EQ(result.n, 10);
    EXPECT_EQ(destination.received, "0123456789");
  }
}

TEST_F(CopyTest, WriteErrorIsReportedWithTheCountThatWentOut) {
  Error full = Error::New("no space left");
  FakeReader source(Pattern(100), 40);
  FakeWriter destination;
  // The first 40 bytes fit and only 15 of the next 40 do, which gives 55 bytes in two writes. The
  // last 20 bytes of the source are never offered.
  destination.limit = 55;
  destination.fail = full;

  CopyResult result = RunCopy(destination, source);

  EXPECT_TRUE(result.err.SameAs(full));
  EXPECT_EQ(result.n, 55);
  EXPECT_EQ(destination.received, Pattern(100).substr(0, 55));
  EXPECT_EQ(destination.writes, 2);  // Nothing more is read or written after the failure.
}

TEST_F(CopyTest, SilentShortWriteIsAnError) {
  FakeReader source(Pattern(100));
  FakeWriter destination;
  // With fail left unset, the writer takes 30 of 100 bytes and reports success, so only comparing
  // the counts reveals the loss.
  destination.limit = 30;

  CopyResult result = RunCopyBuffer(destination, source);

  EXPECT_TRUE(result.err.SameAs(ErrShortWrite()));
  EXPECT_EQ(result.n, 30);
}

TEST_F(CopyTest, CopyBufferIgnoresCapabilities) {
  // Capability implementations call it on themselves; it must not call back.
  CallLog calls;
  // FakeReaderFromWriter::ReadFrom is itself built on CopyBuffer, so a CopyBuffer that used
  // capabilities would recurse without end.
  FakeWriterToReader source("source", "payload", calls);
  FakeReaderFromWriter destination("destination", calls);

  CopyResult result = RunCopyBuffer(destination, source);

  EXPECT_FALSE(result.err) << result.err.Message();
  EXPECT_EQ(destination.received, "payload");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace corvane
