/*
 * Tests the helpers that put one or two buffers into a single write, with or without a byte limit.
 * A recording connection shows how many operations took place and what each one carried, while the
 * results show how the count is divided between the buffers. Reaching the caller's limit counts as
 * success; a connection that takes less than it was offered is an error.
 */
#include "transport/tlsfrag/write_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/recording_conn.h"
#include "support/run_task.h"

namespace corvane::tlsfrag {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::GatherRecordingConn;
using corvane::testing::RecordingConn;
using corvane::testing::RunTask;
using Writes = std::vector<std::string>;

TEST(WriteOpsTest, WriteNWritesUpToItsLimitInOneCall) {
  // The last two rows differ on purpose: empty input still makes one call, but a limit of 0 with
  // bytes waiting makes none.
  struct Case {
    std::string bytes;
    size_t limit;
    Writes writes;
  } cases[] = {
      {"abcdef", 4, {"abcd"}},
      {"abc", 10, {"abc"}},
      {"", 3, {""}},  // an empty write still reaches the writer
      {"abc", 0, {}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RecordingConn conn;
    IoResult written = RunTask(io, writeN(conn, AsBytes(c.bytes), c.limit));
    EXPECT_EQ(conn.writes, c.writes) << c.bytes << " " << c.limit;
    EXPECT_EQ(written.n, std::min(c.limit, c.bytes.size()));
    EXPECT_FALSE(written.err);
  }
}

// One operation either way; the gather write where the writer offers it.
TEST(WriteOpsTest, WriteBothIsOneOperation) {
  asio::io_context io;
  RecordingConn plain;
  GatherRecordingConn gather;
  // The cast gives both list elements one type. It also means writeBoth gets a RecordingConn& each
  // time, so the gather write has to be found at run time.
  for (RecordingConn* conn : {&plain, static_cast<RecordingConn*>(&gather)}) {
    bothWritten written = RunTask(io, writeBoth(*conn, AsBytes("head"), AsBytes("body")));
    EXPECT_EQ(written.first, 4u);
    EXPECT_EQ(written.second, 4u);
    EXPECT_FALSE(written.err);
    EXPECT_EQ(conn->writes, Writes{"headbody"});
  }
  EXPECT_EQ(plain.gathered, std::vector<bool>{false});
  EXPECT_EQ(gather.gathered, std::vector<bool>{true});
}

// What a short write carried is told apart per buffer; a short write without
// an error of its own is one.
TEST(WriteOpsTest, WriteBothSplitsAShortCount) {
  // The buffers hold 3 and 4 bytes, so a limit of 5 splits into 3 + 2. At 3 the first buffer is
  // complete and the second untouched, which is still a short write.
  struct Case {
    size_t limit;
    bool with_error;
    size_t first;
    size_t second;
  } cases[] = {
      {2, true, 2, 0},
      {3, true, 3, 0},
      {5, true, 3, 2},
      {5, false, 3, 2},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RecordingConn conn;
    conn.limit = c.limit;
    // With an empty error the connection just stops short, and writeBoth has to supply
    // ErrShortWrite itself.
    if (!c.with_error) conn.fail = Error();
    bothWritten written = RunTask(io, writeBoth(conn, AsBytes("abc"), AsBytes("defg")));
    EXPECT_EQ(written.first, c.first) << c.limit;
    EXPECT_EQ(written.second, c.second) << c.limit;
    EXPECT_TRUE(written.err.SameAs(c.with_error ? conn.fail : ErrShortWrite())) << written.err.Message();
  }
}

TEST(WriteOpsTest, WriteBothNKeepsTheOperationWithinTheLimit) {
  // The limit covers both buffers together: 6 leaves 6 - 3 = 3 bytes for the second. When the
  // first buffer fills or exceeds it, nothing of the second is sent.
  struct Case {
    std::string p1;
    std::string p2;
    size_t limit;
    Writes writes;
    size_t first;
    size_t second;
  } cases[] = {
      {"hdr", "payload", 100, {"hdrpayload"}, 3, 7},
      {"hdr", "payload", 6, {"hdrpay"}, 3, 3},
      {"hdr", "", 6, {"hdr"}, 3, 0},
      {"hdr", "payload", 3, {"hdr"}, 3, 0},
      {"header", "payload", 4, {"head"}, 4, 0},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RecordingConn conn;
    bothWritten written = RunTask(io, writeBothN(conn, AsBytes(c.p1), AsBytes(c.p2), c.limit));
    EXPECT_EQ(conn.writes, c.writes) << c.p1 << " " << c.limit;
    EXPECT_EQ(written.first, c.first) << c.p1 << " " << c.limit;
    EXPECT_EQ(written.second, c.second) << c.p1 << " " << c.limit;
    // Stopping at the limit gives no error, so callers learn what is left from the two counts.
    EXPECT_FALSE(written.err);
  }
}

}  // namespace
}  // namespace corvane::tlsfrag
