/*
 * Tests the writer that turns the first TLS handshake record of a stream into two records and
 * passes the bytes after it through. WriteInPieces wraps a recording connection, feeds it a stream
 * cut at chosen places and checks the reported counts; the tests then compare the operations the
 * connection saw, so a wrongly joined or divided write fails even when the bytes are right. The
 * failure test drives the wrapper directly, because it has to resume on the same one.
 */
#include "transport/tlsfrag/record_len_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/recording_conn.h"
#include "support/run_task.h"
#include "support/tls_records.h"
#include "transport/tlsfrag/wrap_conn.h"

namespace corvane::tlsfrag {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::GatherRecordingConn;
using corvane::testing::Header;
using corvane::testing::HelloPart;
using corvane::testing::kAfterHello;
using corvane::testing::kHello;
using corvane::testing::kHelloPayload;
using corvane::testing::kTLS10;
using corvane::testing::Payload;
using corvane::testing::Record;
using corvane::testing::RecordingConn;
using corvane::testing::RunTask;
using Writes = std::vector<std::string>;

const std::string kBulk = Payload(20000, 90);  // more than one operation carries

// Writes `stream` in calls of the given sizes, which add up to it, to a
// connection over `conn`; every call must report its own size.
void WriteInPieces(RecordingConn& conn, int64_t splitLen, const std::string& stream, std::vector<size_t> sizes) {
  asio::io_context io;
  // The caller owns `conn`, often on its stack, so the deleter does nothing; the wrapper made here
  // must not outlive this call.
  auto base = std::shared_ptr<RecordingConn>(&conn, [](RecordingConn*) {});
  auto wrapped = WrapConnFixedLen(base, splitLen);
  ASSERT_TRUE(wrapped.has_value());
  size_t at = 0;
  for (size_t size : sizes) {
    IoResult written = RunTask(io, (*wrapped)->Write(AsBytes(stream).subspan(at, size)));
    // The count is in the caller's bytes: a 517-byte hello leaves as 522 because of the second
    // header, yet the write reports 517.
    EXPECT_EQ(written.n, size) << "write at " << at;
    EXPECT_FALSE(written.err) << written.err.Message();
    at += size;
  }
  // Catches a table row whose sizes do not cover its stream, which would otherwise test less than
  // it seems to.
  ASSERT_EQ(at, stream.size());
}

TEST(RecordLenFragWriterTest, WritesTheFirstRecordAsTwo) {
  // The 512-byte payload is cut at splitLen: 1 gives 1 + 511, and -1 counts from the end and gives
  // 511 + 1. Incomplete header bytes are reported as written but held back, so {3, 600} causes no
  // operation for its first write. In {200, 403} the first write carries 200 - 5 = 195 payload
  // bytes under a header that already says 511, and the second finishes that record before
  // starting the next. In the bulk row the second header, 511 payload bytes and 20000 more make
  // 20516, sent as 16384 + 4132.
  struct Case {
    const char* name;
    int64_t splitLen;
    std::string stream;
    std::vector<size_t> sizes;  // of the caller's writes
    Writes writes;              // the operations the connection sees
  } cases[] = {
      {"tlsfrag:1", 1, kHello, {517}, {Record(kTLS10, HelloPart(0, 1)), Record(kTLS10, HelloPart(1, 512))}},
      {"tlsfrag:-1", -1, kHello, {517}, {Record(kTLS10, HelloPart(0, 511)), Record(kTLS10, HelloPart(511, 512))}},
      {"version kept, later writes one to one",
       100,
       Record(0x0303, kHelloPayload) + kAfterHello,
       {517, 50, 36},
       {Record(0x0303, HelloPart(0, 100)), Record(0x0303, HelloPart(100, 512)), kAfterHello.substr(0, 50),
        kAfterHello.substr(50)}},
      {"header in pieces",
       1,
       kHello + kAfterHello,
       {3, 600},
       {Record(kTLS10, HelloPart(0, 1)), Record(kTLS10, HelloPart(1, 512)) + kAfterHello}},
      {"header a byte at a time",
       1,
       kHello,
       {1, 1, 1, 1, 1, 512},
       {Header(22, kTLS10, 1), HelloPart(0, 1), Record(kTLS10, HelloPart(1, 512))}},
      {"first write ends inside record 1",
       -1,
       kHello + kAfterHello,
       {200, 403},
       {Header(22, kTLS10, 511) + HelloPart(0, 195), HelloPart(195, 511),
        Record(kTLS10, HelloPart(511, 512)) + kAfterHello}},
      {"write ends at the end of record 1",
       1,
       kHello,
       {6, 511},
       {Record(kTLS10, HelloPart(0, 1)), Header(22, kTLS10, 511), HelloPart(1, 512)}},
      {"header and following bytes up to 16384 in one operation",
       1,
       kHello + kBulk,
       {kHello.size() + kBulk.size()},
       {Record(kTLS10, HelloPart(0, 1)), (Record(kTLS10, HelloPart(1, 512)) + kBulk).substr(0, 16384),
        (Record(kTLS10, HelloPart(1, 512)) + kBulk).substr(16384)}},
      {"fewer than 5 bytes, then the end", 1, kHello.substr(0, 4), {4}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConn conn;
    WriteInPieces(conn, c.splitLen, c.stream, c.sizes);
    EXPECT_EQ(conn.writes, c.writes);
  }
}

// An unusable split position or a header that is not a client's handshake
// record leaves the stream as it was, the held-back header first.
TEST(RecordLenFragWriterTest, PassesOtherStreamsUnchanged) {
  // A split at 512 would leave the second record empty and one at -512 the first, so neither is
  // made. The last two rows carry 512 payload bytes whatever their length field says: the header
  // alone decides.
  struct Case {
    const char* name;
    int64_t splitLen;
    std::string stream;
  } cases[] = {
      {"split at the length", 512, kHello},
      {"split past the length", 600, kHello},
      {"split back to the start", -512, kHello},
      {"split back past the start", -600, kHello},
      {"application data", 1, Header(23, kTLS10, 512) + kHelloPayload},
      {"version 0x0300", 1, Header(22, 0x0300, 512) + kHelloPayload},
      {"version 0x0305", 1, Header(22, 0x0305, 512) + kHelloPayload},
      {"length 0", 1, Header(22, kTLS10, 0) + kHelloPayload},
      {"length 16385", 1, Header(22, kTLS10, 16385) + kHelloPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With {3, 514} the header is complete only in the second write, and the three held bytes must
    // still leave in one operation with the rest.
    for (const std::vector<size_t>& sizes : {std::vector<size_t>{517}, std::vector<size_t>{3, 514}}) {
      RecordingConn conn;
      WriteInPieces(conn, c.splitLen, c.stream, sizes);
      EXPECT_EQ(conn.writes, Writes{c.stream});
    }
  }
  // The header's operation is bounded as after a split record.
  RecordingConn conn;
  std::string stream = Header(23, kTLS10, 512) + kBulk;
  WriteInPieces(conn, 1, stream, {stream.size()});
  EXPECT_EQ(conn.writes, (Writes{stream.substr(0, 16384), stream.substr(16384)}));
}

// Where the connection supports it, each header leaves with its bytes in one
// gather write.
TEST(RecordLenFragWriterTest, UsesTheGatherWrite) {
  GatherRecordingConn conn;
  WriteInPieces(conn, 1, kHello + kAfterHello, {517, 86});
  EXPECT_EQ(conn.writes, (Writes{Record(kTLS10, HelloPart(0, 1)), Record(kTLS10, HelloPart(1, 512)), kAfterHello}));
  // The third write has no header to go with it, so it is a plain one.
  EXPECT_EQ(conn.gathered, (std::vector<bool>{true, true, false}));
}

// A failed write reports the caller's bytes it consumed; writing the rest
// again continues where it stopped, and the records come out whole.
TEST(RecordLenFragWriterTest, FailedWriteKeepsItsPlace) {
  // With a split at 100 the wire carries 5 + 100 bytes, then 5 + 412. Failing at 3 still reports
  // 5, since the writer has taken in the caller's whole header and owes the rest of its own.
  // Failing at 107 reports 105, because the 2 bytes sent of the second header are not the
  // caller's. Failing at 300 reports 300 - 5 = 295 for the same reason.
  struct Case {
    const char* name;
    size_t fail_at;   // bytes the connection takes before it fails
    size_t consumed;  // caller's bytes reported by the failed write
  } cases[] = {
      {"in record 1's header", 3, 5},
      {"in record 1's payload", 50, 50},
      {"in record 2's header", 107, 105},
      {"in record 2's payload", 300, 295},
  };
  const std::string stream = kHello + kAfterHello;
  const std::string want = Record(kTLS10, HelloPart(0, 100)) + Record(kTLS10, HelloPart(100, 512)) + kAfterHello;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto conn = std::make_shared<RecordingConn>();
    conn->limit = c.fail_at;
    auto wrapped = WrapConnFixedLen(conn, 100);
    ASSERT_TRUE(wrapped.has_value());

    IoResult failed = RunTask(io, (*wrapped)->Write(AsBytes(stream)));
    EXPECT_TRUE(failed.err.SameAs(conn->fail)) << failed.err.Message();
    EXPECT_EQ(failed.n, c.consumed);
    EXPECT_EQ(conn->Written(), want.substr(0, c.fail_at));

    conn->limit = SIZE_MAX;
    // The retry must start exactly at failed.n on the same wrapper, which first sends what it
    // still owes of a header: 2 bytes in the first row, 3 in the third. Those are left out of the
    // count checked below.
    IoResult rest = RunTask(io, (*wrapped)->Write(AsBytes(stream).subspan(failed.n)));
    EXPECT_FALSE(rest.err) << rest.err.Message();
    EXPECT_EQ(rest.n, stream.size() - failed.n);
    EXPECT_EQ(conn->Written(), want);
  }
}

// Missing parts are reported when the writer is made, not at its first write, and WrapConnFixedLen
// passes on the same message for a null base.
TEST(RecordLenFragWriterTest, NeedsABaseAndAFunction) {
  auto noBase = NewRecordLenFuncWriter(nullptr, [](int64_t) { return int64_t{1}; });
  ASSERT_FALSE(noBase.has_value());
  EXPECT_EQ(noBase.error().Message(), "base writer must not be nil");
  auto noFunc = NewRecordLenFuncWriter(std::make_shared<RecordingConn>(), nullptr);
  ASSERT_FALSE(noFunc.has_value());
  EXPECT_EQ(noFunc.error().Message(), "fixed length frag callback function must not be nil");
  auto noConn = WrapConnFixedLen(nullptr, 1);
  ASSERT_FALSE(noConn.has_value());
  EXPECT_EQ(noConn.error().Message(), "base writer must not be nil");
}

}  // namespace
}  // namespace corvane::tlsfrag
