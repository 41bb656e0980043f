/*
 * Checks that a connection made by WrapConn reads and writes through the reader and writer it was
 * given, while deadlines, addresses and closes go to the connection beneath. FakeConn logs the
 * calls that reach it, and the fake readers and writers log the copy shortcuts used on them, so
 * the tests can tell which path the bytes took as well as that they arrived. Coroutines are run to
 * completion on the fixture's io_context through RunTask.
 */
#include "transport/wrap_conn.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/run_task.h"
#include "transport/address/address.h"

namespace corvane::transport {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::AsString;
using corvane::testing::CallLog;
using corvane::testing::FakeReader;
using corvane::testing::FakeReaderFromWriter;
using corvane::testing::FakeWriter;
using corvane::testing::FakeWriterToReader;
using corvane::testing::RunTask;

// A connection that records what reaches it; its own Read and Write must
// never be used once it is wrapped.
class FakeConn final : public StreamConn {
 public:
  // A read that lands here by mistake shows twice: as "Read" in the log and as an end-of-stream
  // error where ReadOnce expects none.
  Task<IoResult> Read(Bytes) override {
    calls.push_back("Read");
    co_return IoResult{0, ErrEOF()};
  }
  // Reports the whole write as done, so a stray write shows up only in the log and in the bytes
  // missing from the fake writer.
  Task<IoResult> Write(ConstBytes data) override {
    calls.push_back("Write");
    co_return IoResult{data.size(), {}};
  }
  Error Close() override { return Record("Close"); }
  Error CloseRead() override { return Record("CloseRead"); }
  Task<Error> CloseWrite() override { co_return Record("CloseWrite"); }
  NetAddrPtr LocalAddr() const override { return local; }
  NetAddrPtr RemoteAddr() const override { return remote; }
  // Sets both fields, so a test can first give them one value and then see the two single setters
  // move them apart.
  Error SetDeadline(TimePoint deadline) override {
    read_deadline = write_deadline = deadline;
    return Record("SetDeadline");
  }
  Error SetReadDeadline(TimePoint deadline) override {
    read_deadline = deadline;
    return Record("SetReadDeadline");
  }
  Error SetWriteDeadline(TimePoint deadline) override {
    write_deadline = deadline;
    return Record("SetWriteDeadline");
  }

  // Names of the calls in order of arrival. The address getters add nothing here, so they are
  // checked by their results alone.
  CallLog calls;
  // Every forwarded call returns this, so a test can see the result come back unchanged.
  Error result = Error::New("from the underlying connection");
  // The two addresses differ in family and port, so an adaptor that swapped them would fail the
  // test.
  NetAddrPtr local = *MakeNetAddr("tcp", "127.0.0.1:1111");
  NetAddrPtr remote = *MakeNetAddr("tcp", "[::1]:2222");
  TimePoint read_deadline{};
  TimePoint write_deadline{};

 private:
  Error Record(const char* call) {
    calls.push_back(call);
    return result;
  }
};

class WrapConnTest : public ::testing::Test {
 protected:
  // Makes a single read of at most 64 bytes and returns just what that read delivered, so expected
  // strings have to fit in one read.
  std::string ReadOnce(StreamConn& conn) {
    std::array<uint8_t, 64> buffer{};
    IoResult read = RunTask(io, conn.Read(buffer));
    EXPECT_FALSE(read.err) << read.err.Message();
    return AsString(ConstBytes(buffer.data(), read.n));
  }

  asio::io_context io;
  // GoogleTest builds a new fixture for each test, so the log starts empty there, but cases looped
  // over inside one test share this connection.
  std::shared_ptr<FakeConn> c = std::make_shared<FakeConn>();
};

TEST_F(WrapConnTest, WrappingTwiceActsOnTheFirstConnection) {
  auto r1 = std::make_shared<FakeReader>("from r1");
  auto w1 = std::make_shared<FakeWriter>();
  auto r2 = std::make_shared<FakeReader>("from r2");
  auto w2 = std::make_shared<FakeWriter>();
  StreamConnPtr once = WrapConn(c, r1, w1);
  StreamConnPtr twice = WrapConn(once, r2, w2);

  // Forwarded results would look the same through a chain of two adaptors. Looking at Underlying
  // shows that the second wrap holds the first connection directly and not the adaptor it was
  // given.
  auto* adaptor = dynamic_cast<duplexConnAdaptor*>(twice.get());
  ASSERT_NE(adaptor, nullptr);
  EXPECT_EQ(adaptor->Underlying(), c);

  EXPECT_EQ(ReadOnce(*twice), "from r2");
  IoResult written = RunTask(io, twice->Write(AsBytes("to w2")));
  EXPECT_EQ(written.n, 5u);
  EXPECT_EQ(w2->received, "to w2");
  // An empty w1 shows that the second adaptor's write did not pass through the first one.
  EXPECT_EQ(w1->received, "");
  // The first adaptor is left as it was.
  EXPECT_EQ(ReadOnce(*once), "from r1");

  // Three different times tell the setters apart: t1 lands in both fields, then t2 replaces only
  // the read deadline and t3 only the write deadline.
  const TimePoint t1 = Clock::now() + std::chrono::seconds(1);
  const TimePoint t2 = t1 + std::chrono::seconds(1);
  const TimePoint t3 = t2 + std::chrono::seconds(1);
  EXPECT_TRUE(twice->SetDeadline(t1).SameAs(c->result));
  EXPECT_EQ(c->read_deadline, t1);
  EXPECT_EQ(c->write_deadline, t1);
  EXPECT_TRUE(twice->SetReadDeadline(t2).SameAs(c->result));
  EXPECT_TRUE(twice->SetWriteDeadline(t3).SameAs(c->result));
  EXPECT_EQ(c->read_deadline, t2);
  EXPECT_EQ(c->write_deadline, t3);
  EXPECT_EQ(twice->LocalAddr(), c->local);
  EXPECT_EQ(twice->RemoteAddr(), c->remote);
  EXPECT_TRUE(RunTask(io, twice->CloseWrite()).SameAs(c->result));
  EXPECT_TRUE(twice->CloseRead().SameAs(c->result));
  EXPECT_TRUE(twice->Close().SameAs(c->result));

  // Comparing the full list proves that each call was forwarded once and in order, and that the
  // reads and writes above never touched the wrapped connection.
  EXPECT_EQ(c->calls,
            (CallLog{"SetDeadline", "SetReadDeadline", "SetWriteDeadline", "CloseWrite", "CloseRead", "Close"}));
}

// Order of preference: the writer's ReadFrom, then the source's WriteTo, then a plain copy, which
// logs nothing. In the last case both shortcuts exist, yet only "w.ReadFrom" may appear.
TEST_F(WrapConnTest, ReadFromPrefersTheWritersOwn) {
  struct Case {
    const char* name;
    bool writer_has_read_from;
    bool source_has_write_to;
    CallLog want_calls;
  };
  const Case cases[] = {
      {"plain writer, plain source", false, false, {}},
      {"plain writer, source with WriteTo", false, true, {"source.WriteTo"}},
      {"writer with ReadFrom", true, false, {"w.ReadFrom"}},
      {"writer with ReadFrom, source with WriteTo", true, true, {"w.ReadFrom"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CallLog calls;
    std::shared_ptr<FakeWriter> w =
        tc.writer_has_read_from ? std::make_shared<FakeReaderFromWriter>("w", calls) : std::make_shared<FakeWriter>();
    std::unique_ptr<FakeReader> source = tc.source_has_write_to
                                             ? std::make_unique<FakeWriterToReader>("source", "payload", calls)
                                             : std::make_unique<FakeReader>("payload");
    StreamConnPtr conn = WrapConn(c, std::make_shared<FakeReader>(""), w);
    // WrapConn hands back a StreamConnPtr, so ReadFrom is reached by a cast; the assertion ends
    // the test before a null pointer could be used.
    auto* reader_from = dynamic_cast<ReaderFrom*>(conn.get());
    ASSERT_NE(reader_from, nullptr);

    CopyResult result = RunTask(io, reader_from->ReadFrom(*source));

    EXPECT_FALSE(result.err) << result.err.Message();
    EXPECT_EQ(result.n, 7);
    EXPECT_EQ(w->received, "payload");
    EXPECT_EQ(calls, tc.want_calls);
  }
  // One check after the loop covers all four cases, as they wrap the same connection.
  EXPECT_TRUE(c->calls.empty());
}

TEST_F(WrapConnTest, CopyIntoAdaptorReachesTheWritersReadFrom) {
  // The path a proxy takes when it copies a client's bytes into a wrapped connection.
  CallLog calls;
  auto w = std::make_shared<FakeReaderFromWriter>("w", calls);
  StreamConnPtr conn = WrapConn(c, std::make_shared<FakeReader>(""), w);
  FakeReader client("client hello");

  CopyResult result = RunTask(io, Copy(*conn, client));

  EXPECT_FALSE(result.err) << result.err.Message();
  EXPECT_EQ(w->received, "client hello");
  EXPECT_EQ(calls, CallLog{"w.ReadFrom"});
}

// Here the adaptor is the source of the copy. The destination is a plain writer, so the only
// shortcut that can be logged is the WriteTo of the wrapped reader.
TEST_F(WrapConnTest, WriteToCopiesFromTheReader) {
  for (bool reader_has_write_to : {false, true}) {
    SCOPED_TRACE(reader_has_write_to ? "reader with WriteTo" : "plain reader");
    CallLog calls;
    std::shared_ptr<FakeReader> r = reader_has_write_to
                                        ? std::make_shared<FakeWriterToReader>("r", "server reply", calls)
                                        : std::make_shared<FakeReader>("server reply", 5);
    StreamConnPtr conn = WrapConn(c, r, std::make_shared<FakeWriter>());
    FakeWriter destination;

    CopyResult result = RunTask(io, Copy(destination, *conn));

    EXPECT_FALSE(result.err) << result.err.Message();
    // "server reply" is 12 bytes, and the count must be the same with or without the shortcut.
    EXPECT_EQ(result.n, 12);
    EXPECT_EQ(destination.received, "server reply");
    EXPECT_EQ(calls, reader_has_write_to ? CallLog{"r.WriteTo"} : CallLog{});
  }
  EXPECT_TRUE(c->calls.empty());
}

}  // namespace
}  // namespace corvane::transport
