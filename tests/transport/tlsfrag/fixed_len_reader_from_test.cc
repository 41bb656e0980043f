/*
 * Checks how a connection from WrapConnFixedLen copies a client's stream through ReadFrom,
 * splitting the first TLS handshake record in two and passing on what follows unchanged. Each test
 * wraps a recording connection, feeds a scripted reader to ReadFrom, then compares the returned
 * count and error with the writes, or the source readers, that the base recorded. The sample
 * record has a 5-byte header and a 512-byte payload, and the expected numbers follow from that. A
 * wrapper remembers how far into the stream it is, so a case that needs the first record again
 * needs a new one.
 */
#include "transport/tlsfrag/fixed_len_reader_from.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/pieces_reader.h"
#include "support/recording_conn.h"
#include "support/run_task.h"
#include "support/tls_records.h"
#include "transport/tlsfrag/wrap_conn.h"

namespace corvane::tlsfrag {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::CopyingRecordingConn;
using corvane::testing::FakeReader;
using corvane::testing::Header;
using corvane::testing::HelloPart;
using corvane::testing::kAfterHello;
using corvane::testing::kHello;
using corvane::testing::kHelloPayload;
using corvane::testing::kTLS10;
using corvane::testing::Payload;
using corvane::testing::PiecesReader;
using corvane::testing::Record;
using corvane::testing::RunTask;
using Writes = std::vector<std::string>;

// A connection over a base that offers ReadFrom, as the TCP connection does.
class FixedLenReaderFromTest : public ::testing::Test {
 protected:
  void Wrap(int64_t splitLen) {
    auto wrapped = WrapConnFixedLen(conn_, splitLen);
    ASSERT_TRUE(wrapped.has_value());
    wrapped_ = *wrapped;
    // ReadFrom is not part of the stream connection's own interface, so it is looked for at run
    // time; a null here means that the wrapper does not offer it over this base.
    readerFrom_ = dynamic_cast<ReaderFrom*>(wrapped_.get());
    ASSERT_NE(readerFrom_, nullptr);
  }

  asio::io_context io_;
  std::shared_ptr<CopyingRecordingConn> conn_ = std::make_shared<CopyingRecordingConn>();
  transport::StreamConnPtr wrapped_;
  // Points into the object `wrapped_` owns, so it is good only until the next Wrap.
  ReaderFrom* readerFrom_ = nullptr;
};

// Each read the copy makes is one write of the connection: the records come
// out as the client's bytes arrive, and the count is the client's bytes.
TEST_F(FixedLenReaderFromTest, CopiesTheFirstRecordAsTwo) {
  // A split of 1 gives payloads of 1 and 511 bytes. Three bytes of header cause no write, as the
  // length is not yet known. A first piece of 200 bytes is 5 of header and 195 of payload, so it
  // goes out at once behind a header announcing 511. Six bytes complete record 1, and the second
  // header follows even though the client has ended. Four bytes write nothing yet are still
  // counted. A first byte other than 22 passes through unsplit.
  struct Case {
    const char* name;
    // Counted from the start of the payload when positive and from its end when negative: -1 cuts
    // 512 bytes into 511 and 1. At 512 nothing would be left for a second record, so the record
    // goes out whole, in one write.
    int64_t splitLen;
    // Write and ReadFrom share the wrapper's state: three header bytes given to Write are held
    // back and completed by the copy.
    std::string written;              // by Write before the copy
    std::vector<std::string> pieces;  // as the client's bytes arrive
    Writes writes;
  } cases[] = {
      {"one piece",
       1,
       "",
       {kHello + kAfterHello},
       {Record(kTLS10, HelloPart(0, 1)), Record(kTLS10, HelloPart(1, 512)) + kAfterHello}},
      {"header in pieces",
       -1,
       "",
       {kHello.substr(0, 3), kHello.substr(3) + kAfterHello},
       {Record(kTLS10, HelloPart(0, 511)), Record(kTLS10, HelloPart(511, 512)) + kAfterHello}},
      {"record 1 in pieces",
       -1,
       "",
       {kHello.substr(0, 200), kHello.substr(200) + kAfterHello},
       {Header(22, kTLS10, 511) + HelloPart(0, 195), HelloPart(195, 511),
        Record(kTLS10, HelloPart(511, 512)) + kAfterHello}},
      {"client ends with record 1",
       1,
       "",
       {kHello.substr(0, 6)},
       {Record(kTLS10, HelloPart(0, 1)), Header(22, kTLS10, 511)}},
      {"client ends within the header", 1, "", {kHello.substr(0, 4)}, {}},
      {"not a handshake record", 1, "", {"\x17" + kHello.substr(1)}, {"\x17" + kHello.substr(1)}},
      {"split past the record", 512, "", {kHello.substr(0, 2), kHello.substr(2)}, {kHello}},
      {"header begun by Write",
       1,
       kHello.substr(0, 3),
       {kHello.substr(3) + kAfterHello},
       {Record(kTLS10, HelloPart(0, 1)), Record(kTLS10, HelloPart(1, 512)) + kAfterHello}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before Wrap, which wraps whatever conn_ holds, so each case starts with no recorded
    // writes and at the first record.
    conn_ = std::make_shared<CopyingRecordingConn>();
    Wrap(c.splitLen);
    IoResult written = RunTask(io_, wrapped_->Write(AsBytes(c.written)));
    EXPECT_EQ(written.n, c.written.size());
    PiecesReader client(c.pieces);
    CopyResult copied = RunTask(io_, readerFrom_->ReadFrom(client));
    EXPECT_FALSE(copied.err) << copied.err.Message();
    // Counts this copy's pieces alone: neither the bytes given to Write earlier nor the 5 bytes of
    // the added header belong in the result.
    size_t sent = 0;
    for (const std::string& piece : c.pieces) sent += piece.size();
    EXPECT_EQ(copied.n, static_cast<int64_t>(sent));
    EXPECT_EQ(conn_->writes, c.writes);
  }
}

TEST_F(FixedLenReaderFromTest, ClientErrorAfterTheHeaderComesBackWithTheCount) {
  Wrap(-1);
  // 300 bytes are 5 of header and 295 of payload, so the client fails inside record 1, whose
  // header has already promised 511.
  FakeReader client(kHello.substr(0, 300));
  client.end = Error::New("connection reset by peer");
  CopyResult copied = RunTask(io_, readerFrom_->ReadFrom(client));
  EXPECT_TRUE(copied.err.SameAs(client.end)) << copied.err.Message();
  EXPECT_EQ(copied.n, 300);
  EXPECT_EQ(conn_->writes, Writes{Header(22, kTLS10, 511) + HelloPart(0, 295)});
}

// Once the second header is out with the bytes of one read behind it, the
// connection's own ReadFrom gets the client itself, so its fastest path (a
// splice between TCP connections) carries the rest of this copy and of any
// later one.
TEST_F(FixedLenReaderFromTest, AfterTheRecordsTheClientGoesStraightToTheConnection) {
  Wrap(1);
  // The first piece is exactly the whole record, so both split records are out after one read and
  // the next piece is left for the direct copy.
  PiecesReader client({kHello, kAfterHello});
  CopyResult copied = RunTask(io_, readerFrom_->ReadFrom(client));
  EXPECT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(copied.n, static_cast<int64_t>(kHello.size() + kAfterHello.size()));
  PiecesReader later({kAfterHello});
  copied = RunTask(io_, readerFrom_->ReadFrom(later));
  EXPECT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(copied.n, static_cast<int64_t>(kAfterHello.size()));
  // The base's ReadFrom runs three times: first with a reader other than the client, since the
  // record has to be rewritten, then with the client for the rest, then with `later` from its
  // first byte. ASSERT guards the indexing below.
  ASSERT_EQ(conn_->sources.size(), 3u);
  EXPECT_NE(conn_->sources[0], &client);
  EXPECT_EQ(conn_->sources[1], &client);
  EXPECT_EQ(conn_->sources[2], &later);
  EXPECT_EQ(conn_->writes,
            (Writes{Record(kTLS10, HelloPart(0, 1)), Record(kTLS10, HelloPart(1, 512)), kAfterHello, kAfterHello}));
}

TEST_F(FixedLenReaderFromTest, ClientErrorAfterTheRecordsComesBackWithTheCount) {
  Wrap(1);
  FakeReader client(kHello + kAfterHello, kHello.size());
  client.end = Error::New("connection reset by peer");
  CopyResult copied = RunTask(io_, readerFrom_->ReadFrom(client));
  EXPECT_TRUE(copied.err.SameAs(client.end)) << copied.err.Message();
  // The count adds up both stages, the rewritten record and the direct copy in which the error
  // occurs.
  EXPECT_EQ(copied.n, static_cast<int64_t>(kHello.size() + kAfterHello.size()));
  ASSERT_EQ(conn_->sources.size(), 2u);
  EXPECT_EQ(conn_->sources[1], &client);
  // Joined before comparing, so the test fixes the bytes and their order but not how they are
  // divided into writes.
  std::string sent;
  for (const std::string& write : conn_->writes) sent += write;
  EXPECT_EQ(sent, Record(kTLS10, HelloPart(0, 1)) + Record(kTLS10, HelloPart(1, 512)) + kAfterHello);
}

}  // namespace
}  // namespace corvane::tlsfrag
