/*
 * Checks where a split connection cuts its stream, both for direct writes and for copies from a
 * reader. Dial wraps a recording base in the split dialer, the test sends a patterned stream
 * through the result, and the base's log of write sizes, views and bytes is compared with the
 * expected one. Two kinds of base matter: RecordingConn receives a copy as split writes, while
 * CopyingRecordingConn has its own ReadFrom and is handed limited views of the source. Split
 * positions count from the start of the connection's stream, not from the start of a write.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/recording_conn.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/split/split_dialer.h"

namespace corvane::split {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::FakeReader;
using corvane::testing::RecordingConn;
using corvane::testing::CopyingRecordingConn;
using corvane::testing::RunTask;
using transport::StreamConn;
using transport::StreamConnPtr;

using Sizes = std::vector<size_t>;

// Bytes that differ from their neighbours, so a moved or lost byte shows.
std::string Stream(size_t size) {
  std::string out(size, '\0');
  // The pattern repeats every 251 bytes, so a shift by a power of two, such as a buffer size,
  // cannot go unnoticed.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// A split connection over `base`, dialed the way the scheme does it.
class SplitWriterTest : public ::testing::Test {
 protected:
  StreamConnPtr Dial(std::vector<RepeatedSplit> splits, std::shared_ptr<RecordingConn> base) {
    // The lambda shares ownership of `base`, so the test can go on reading the log of the very
    // object the split connection writes to.
    auto dialer = NewStreamDialer(std::make_shared<transport::FuncStreamDialer>(
                                      [base](Context, std::string) -> Task<Result<StreamConnPtr>> { co_return base; }),
                                  [splits] { return NewRepeatedSplitIterator(splits); });
    EXPECT_TRUE(dialer.has_value());
    auto conn = RunTask(io, (*dialer)->DialStream(Context::Background(), "example.com:443"));
    EXPECT_TRUE(conn.has_value());
    // ASSERT macros need a function returning void, so a failed dial is reported as null and
    // callers check for it before use.
    return conn ? *conn : nullptr;
  }

  // Writes `stream` in pieces of the given sizes; each write must take all.
  void WriteInPieces(StreamConn& conn, const std::string& stream, const Sizes& pieces) {
    size_t at = 0;
    for (size_t size : pieces) {
      // A size of 0 still makes a write, of an empty view. This holds at the end of the stream
      // too, where substr accepts a start equal to the length.
      IoResult written = RunTask(io, conn.Write(AsBytes(std::string_view(stream).substr(at, size))));
      EXPECT_FALSE(written.err) << written.err.Message();
      EXPECT_EQ(written.n, size);
      at += size;
    }
  }

  asio::io_context io;
};

TEST_F(SplitWriterTest, WritesAreCutAtEveryPositionOfTheStream) {
  struct Case {
    const char* name;
    std::vector<RepeatedSplit> splits;
    Sizes writes;
    // For 100 then 5 of 2 the positions are 100, 102, 104, 106, 108 and 110. The write of 51
    // covers bytes 50 to 101 and is cut into 50 and 1; the write of 3 then finishes that segment
    // with 1 and fills the next with 2. The write of 10 starts at 105 and goes out as 1, 2, 2 and
    // 5.
    Sizes want;
  } cases[] = {
      {"2 on a first write of 517", {{1, 2}}, {517, 100, 3}, {2, 515, 100, 3}},
      {"5 on writes of 3 and 4", {{1, 5}}, {3, 4}, {3, 2, 2}},
      {"100 then 5 of 2 in one write", {{1, 100}, {5, 2}}, {120}, {100, 2, 2, 2, 2, 2, 10}},
      {"100 then 5 of 2 across writes",
       {{1, 100}, {5, 2}},
       {50, 51, 3, 1, 10, 20},
       {50, 50, 1, 1, 2, 1, 1, 2, 2, 5, 20}},
      {"3 of 1", {{3, 1}}, {5}, {1, 1, 1, 2}},
      {"a write ending at a position is one write", {{1, 3}, {1, 2}}, {3, 2, 4}, {3, 2, 4}},
      {"zero and negative entries never split", {{1, 0}, {1, -3}, {7, 0}}, {10, 4}, {10, 4}},
      {"ignored entries around a good one", {{0, 5}, {1, -2}, {1, 4}}, {10}, {4, 6}},
      {"empty list", {}, {6, 1}, {6, 1}},
      {"an empty write passes and moves nothing", {{1, 5}}, {0, 7, 0}, {0, 5, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = std::make_shared<RecordingConn>();
    StreamConnPtr conn = Dial(c.splits, base);
    ASSERT_NE(conn, nullptr);
    size_t total = 0;
    // The stream is exactly as long as the writes together, so the final comparison covers every
    // byte.
    for (size_t size : c.writes) total += size;
    std::string stream = Stream(total);
    WriteInPieces(*conn, stream, c.writes);
    EXPECT_EQ(base->WriteSizes(), c.want);
    EXPECT_TRUE(base->Written() == stream);
  }
}

// A write that fails part way reports what went out; the position stays
// where the stream is, so the caller's retry of the rest is cut right.
TEST_F(SplitWriterTest, FailedWriteKeepsThePositionForARetry) {
  auto base = std::make_shared<RecordingConn>();
  // The base accepts 3 bytes and then fails, which stops the write inside the first segment of 5.
  base->limit = 3;
  base->fail = Error::New("link down");
  StreamConnPtr conn = Dial({{1, 5}, {1, 2}}, base);
  ASSERT_NE(conn, nullptr);
  std::string stream = Stream(10);

  IoResult failed = RunTask(io, conn->Write(AsBytes(stream)));
  EXPECT_EQ(failed.n, 3u);
  EXPECT_TRUE(failed.err.SameAs(base->fail));

  base->limit = SIZE_MAX;
  // The stream stands at 3, so the seven bytes left are cut into 2 (up to 5), 2 (up to 7) and 3.
  // Restarting the segment would send 5 first.
  WriteInPieces(*conn, stream.substr(3), {7});
  EXPECT_EQ(base->WriteSizes(), (Sizes{3, 2, 2, 3}));
  EXPECT_TRUE(base->Written() == stream);
}

// Copying into the connection reaches the base's own ReadFrom, handed a
// view of the source that ends at the next position ("all" after the last).
// Within a view the base writes as it likes: here once per piece the source
// hands out.
TEST_F(SplitWriterTest, CopyLetsTheBaseDrainUpToEachPosition) {
  struct Case {
    const char* name;
    std::vector<RepeatedSplit> splits;
    size_t size;
    size_t piece;
    Sizes want;
    // A view that comes up short means the source has ended, so 40 bytes against a first position
    // of 100 open no second view. A view filled exactly says nothing about the end: with 5 bytes
    // and a first position of 5, the view of 3 is still opened and finds nothing.
    std::vector<std::string> views;
  } cases[] = {
      {"2 on 517", {{1, 2}}, 517, 1000, {2, 515}, {"2", "all"}},
      {"100 then 5 of 2, source in pieces of 30",
       {{1, 100}, {5, 2}},
       135,
       30,
       {30, 30, 30, 10, 2, 2, 2, 2, 2, 25},
       {"100", "2", "2", "2", "2", "2", "all"}},
      {"source shorter than the first position", {{1, 100}, {1, 5}}, 40, 1000, {40}, {"100"}},
      {"source ending at the first position", {{1, 5}, {1, 3}}, 5, 1000, {5}, {"5", "3"}},
      {"source ending at the last position", {{1, 5}, {1, 3}}, 8, 1000, {5, 3}, {"5", "3", "all"}},
      {"ignored entries only", {{0, 5}, {3, -1}}, 9, 4, {4, 4, 1}, {"all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = std::make_shared<CopyingRecordingConn>();
    StreamConnPtr conn = Dial(c.splits, base);
    ASSERT_NE(conn, nullptr);
    std::string stream = Stream(c.size);
    FakeReader source(stream, c.piece);

    CopyResult copied = RunTask(io, Copy(*conn, source));

    EXPECT_FALSE(copied.err) << copied.err.Message();
    EXPECT_EQ(copied.n, static_cast<int64_t>(c.size));
    EXPECT_EQ(base->WriteSizes(), c.want);
    EXPECT_EQ(base->read_froms, c.views);
    EXPECT_TRUE(base->Written() == stream);
  }
}

// A base without ReadFrom gets the copy through the split writes.
TEST_F(SplitWriterTest, CopyIntoABaseWithoutReadFromIsCutByWrites) {
  auto base = std::make_shared<RecordingConn>();
  StreamConnPtr conn = Dial({{1, 100}, {5, 2}}, base);
  ASSERT_NE(conn, nullptr);
  std::string stream = Stream(135);
  FakeReader source(stream, 30);

  CopyResult copied = RunTask(io, Copy(*conn, source));

  EXPECT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(copied.n, 135);
  // Here the source is read 30 bytes at a time regardless of positions. The fourth read covers
  // bytes 90 to 120 and is cut into 10, five times 2, and 10; the last read brings 15. With
  // ReadFrom the same stream ends in a single 25.
  EXPECT_EQ(base->WriteSizes(), (Sizes{30, 30, 30, 10, 2, 2, 2, 2, 2, 10, 15}));
  EXPECT_TRUE(base->Written() == stream);
}

// Failures of the source or of the base come back unchanged, with the count
// that went out.
TEST_F(SplitWriterTest, CopyReportsFailuresWithTheCount) {
  const Error source_failure = Error::New("source reset");
  const Error base_failure = Error::New("link down");
  struct Case {
    const char* name;
    size_t source_size;
    bool source_fails;
    size_t base_limit;
    int64_t want_n;
    Error want_err;
    // A failure inside the first view leaves "all" out, since nothing more is copied after an
    // error.
    std::vector<std::string> views;
  } cases[] = {
      {"source fails before the position", 3, true, SIZE_MAX, 3, source_failure, {"5"}},
      {"source fails after the last position", 9, true, SIZE_MAX, 9, source_failure, {"5", "all"}},
      {"base fails before the position", 9, false, 4, 4, base_failure, {"5"}},
      {"base fails after the last position", 9, false, 7, 7, base_failure, {"5", "all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = std::make_shared<CopyingRecordingConn>();
    // The limit counts bytes over the whole connection: with 7, the first 5 pass in one view and 2
    // more in the next. With 4, the count falls inside a piece, so it tells what went out and not
    // what was read.
    base->limit = c.base_limit;
    base->fail = base_failure;
    StreamConnPtr conn = Dial({{1, 5}}, base);
    ASSERT_NE(conn, nullptr);
    FakeReader source(Stream(c.source_size), 3);
    // Replaces the normal end of the source, which a copy would report as success.
    if (c.source_fails) source.end = source_failure;

    CopyResult copied = RunTask(io, Copy(*conn, source));

    EXPECT_EQ(copied.n, c.want_n);
    EXPECT_TRUE(copied.err.SameAs(c.want_err)) << copied.err.Message();
    EXPECT_EQ(base->read_froms, c.views);
  }
}

}  // namespace
}  // namespace corvane::split
