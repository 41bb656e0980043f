/*
 * Tests dialling through an in-memory server connection that records what is written and plays
 * back prepared replies. A fake endpoint hands that connection to the dialer, so a test can count
 * connects, writes and closes and decode the recorded bytes with a second key made from the same
 * secret. The main subject is when the target address goes out: together with the client's first
 * bytes, or alone once the wait has run out. Tests set the dialer's wait and salt generator before
 * they dial.
 */
#include "transport/shadowsocks/stream_dialer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "event.h"
#include "support/run_task.h"
#include "transport/address/address.h"
#include "wire.h"

namespace corvane::shadowsocks {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::FakeReader;
using corvane::testing::RunTask;
using testing::DecodedStream;
using testing::DecodeStream;
using testing::Event;
using testing::FixedSalt;
using testing::WireBuilder;
using namespace std::chrono_literals;

// The server side of one dialled connection, in memory: it keeps what the
// dialer writes, one entry per write call, and serves Reply's bytes to reads.
class ServerConn final : public transport::StreamConn {
 public:
  // Until Reply is called there are no bytes to read, which is enough for tests that only look at
  // writes.
  explicit ServerConn(const asio::any_io_executor& executor) : wrote(executor), reply_("") {}

  // Replaces the whole reader, so it has to be called before the dialled connection starts to
  // read.
  void Reply(std::string wire) { reply_ = FakeReader(std::move(wire)); }

  Task<IoResult> Read(Bytes buffer) override { co_return co_await reply_.Read(buffer); }
  Task<IoResult> Write(ConstBytes data) override {
    // The bytes are stored before the event is set, so a coroutine woken by it finds the entry in
    // place.
    writes.emplace_back(data.begin(), data.end());
    wrote.Set();
    co_return IoResult{data.size(), {}};
  }
  Error Close() override {
    ++closes;
    return {};
  }
  Error CloseRead() override { return {}; }
  Task<Error> CloseWrite() override { co_return Error(); }
  transport::NetAddrPtr LocalAddr() const override { return *transport::MakeNetAddr("tcp", "127.0.0.1:1111"); }
  transport::NetAddrPtr RemoteAddr() const override { return *transport::MakeNetAddr("tcp", "127.0.0.1:8388"); }
  // Deadlines are accepted and ignored; nothing in memory can block on them.
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  // Joins the writes again, because decoding needs the stream from its salt onwards wherever the
  // write calls split it.
  std::string Wire() const {
    std::string all;
    for (const std::string& write : writes) all += write;
    return all;
  }

  // Stays set after the first write, so it can announce that one only; later writes are checked
  // through `writes`.
  Event wrote;
  std::vector<std::string> writes;
  int closes = 0;

 private:
  FakeReader reply_;
};

// Hands out `conn`, or fails with `failure` when one is set.
class FakeEndpoint final : public transport::StreamEndpoint {
 public:
  explicit FakeEndpoint(std::shared_ptr<ServerConn> conn) : conn_(std::move(conn)) {}

  Task<Result<transport::StreamConnPtr>> ConnectStream(Context) const override {
    // Counted before the failure check, so a refused connect counts as an attempt too.
    ++connects;
    if (failure) co_return Fail(failure);
    co_return transport::StreamConnPtr(conn_);
  }

  mutable int connects = 0;
  Error failure;

 private:
  // The same connection is given to each dial, so what it recorded carries over from one dial to
  // the next.
  std::shared_ptr<ServerConn> conn_;
};

// The target address as the server decodes it, spelt out byte by byte.
std::string SocksAddress(uint8_t type, std::string address, uint16_t port) {
  std::string out(1, static_cast<char>(type));
  out += address;
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
  return out;
}

class StreamDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = NewEncryptionKey("chacha20-ietf-poly1305", "dialer test");
    ASSERT_TRUE(key);
    key_ = *key;
    // The peer's key is made under the cipher's other name. What the dialer seals is decoded with
    // it, so the two names must lead to the same cipher and key.
    auto peer_key = NewEncryptionKey("AEAD_CHACHA20_POLY1305", "dialer test");
    ASSERT_TRUE(peer_key);
    peer_key_ = *peer_key;
    conn_ = std::make_shared<ServerConn>(io_.get_executor());
    endpoint_ = std::make_shared<FakeEndpoint>(conn_);
    auto dialer = NewStreamDialer(endpoint_, key_);
    ASSERT_TRUE(dialer);
    dialer_ = *dialer;
  }

  Result<transport::StreamConnPtr> Dial(const std::string& target) {
    return RunTask(io_, dialer_->DialStream(Context::Background(), target));
  }

  DecodedStream Decoded(const std::string& wire) { return DecodeStream(*peer_key_, wire); }

  // Declared before the connection, whose event holds a timer on this context, and so destroyed
  // after it.
  asio::io_context io_;
  EncryptionKeyPtr key_;
  EncryptionKeyPtr peer_key_;
  std::shared_ptr<ServerConn> conn_;
  std::shared_ptr<FakeEndpoint> endpoint_;
  std::shared_ptr<StreamDialer> dialer_;
};

TEST_F(StreamDialerTest, ConstructorChecksItsArguments) {
  auto no_endpoint = NewStreamDialer(nullptr, key_);
  ASSERT_FALSE(no_endpoint);
  EXPECT_EQ(no_endpoint.error().Message(), "argument endpoint must not be nil");
  auto no_key = NewStreamDialer(endpoint_, nullptr);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message(), "argument key must not be nil");
  // The defaults that the other tests override: a short wait, and no generator set.
  EXPECT_EQ(dialer_->ClientDataWait, 10ms);
  EXPECT_FALSE(dialer_->SaltGenerator);
}

TEST_F(StreamDialerTest, UnencodableTargetsFailBeforeConnecting) {
  // Covers a missing, empty, named, too large and negative port. 65536 is one above the highest
  // port, and a name of 256 bytes is one more than its single length byte can express.
  const std::string targets[] = {
      "example.com",
      "example.com:",
      "example.com:https",
      "example.com:65536",
      "example.com:-1",
      "[::1]",
      std::string(256, 'a') + ":443",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target.substr(0, 40));
    auto conn = Dial(target);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "failed to parse target address");
    EXPECT_TRUE(conn.error().Causes().empty());
  }
  // The target is encoded before the endpoint is asked, so a bad one costs no connection.
  EXPECT_EQ(endpoint_->connects, 0);
}

TEST_F(StreamDialerTest, EndpointErrorComesBackUnchanged) {
  endpoint_->failure = Error::New("connection refused");
  auto conn = Dial("example.com:443");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().SameAs(endpoint_->failure));
}

// A prefix longer than the salt makes the lazy write of the address fail:
// the dial reports that alone, without the cause, and closes the stream.
TEST_F(StreamDialerTest, FailedAddressWriteClosesTheStream) {
  // One byte longer than the salt makes the generator fail when the first chunk is about to be
  // sealed.
  dialer_->SaltGenerator = NewPrefixSaltGenerator(std::vector<uint8_t>(key_->SaltSize() + 1, 7));

  auto conn = Dial("example.com:443");

  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "failed to write target address");
  EXPECT_TRUE(conn.error().Causes().empty());
  // The connection had been made, so it must be closed by the dial itself; the caller gets no
  // handle to do it.
  EXPECT_EQ(endpoint_->connects, 1);
  EXPECT_EQ(conn_->closes, 1);
  // The salt fails before any byte reaches the raw stream.
  EXPECT_TRUE(conn_->writes.empty());
}

// With a wait that cannot run out during the test, the client's first bytes
// join the address: salt and one chunk in one write.
TEST_F(StreamDialerTest, FirstClientBytesShareTheAddressChunk) {
  dialer_->ClientDataWait = 24h;
  // A prefix as long as the salt leaves nothing random, so the decoded salt can be compared as a
  // whole.
  dialer_->SaltGenerator = NewPrefixSaltGenerator(FixedSalt(key_->SaltSize()));
  struct Case {
    std::string target;
    std::string address;
  };
  // Strings with zero bytes are given their lengths, or they would be cut short. The IPv6 address
  // is 4 + 11 + 1 = 16 bytes, and 255 is the longest name that fits, with a length byte of 0xFF.
  const Case cases[] = {
      {"example.com:443", SocksAddress(3, std::string(1, 11) + "example.com", 443)},
      {"127.0.0.1:80", SocksAddress(1, std::string("\x7f\x00\x00\x01", 4), 80)},
      {"[2001:db8::1]:53", SocksAddress(4, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01", 53)},
      {std::string(255, 'n') + ":8080", SocksAddress(3, std::string(1, '\xff') + std::string(255, 'n'), 8080)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    // The cases share one connection; without this the writes of the case before would be counted
    // too.
    conn_->writes.clear();

    auto conn = Dial(c.target);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_TRUE(conn_->writes.empty()) << "the address waits for the client";
    IoResult written = RunTask(io_, (*conn)->Write(AsBytes("0123456789")));

    EXPECT_FALSE(written.err) << written.err.Message();
    // The client is told about its own 10 bytes only, though the chunk also carries the address.
    EXPECT_EQ(written.n, 10u);
    ASSERT_EQ(conn_->writes.size(), 1u);
    DecodedStream decoded = Decoded(conn_->Wire());
    EXPECT_EQ(decoded.salt, FixedSalt(key_->SaltSize()));
    EXPECT_EQ(decoded.chunks, std::vector<std::string>{c.address + "0123456789"});
  }
}

// With no wait the timer sends the address alone; the client's bytes follow
// in a chunk of their own. The test waits for the timer's write, not a time.
TEST_F(StreamDialerTest, SilentClientGetsTheAddressSentAlone) {
  dialer_->ClientDataWait = 0s;
  const std::string address = SocksAddress(3, std::string(1, 11) + "example.com", 443);

  // Dial and wait form one task, so the io_context runs on until the timer's write has happened.
  auto scenario = [](const StreamDialer& dialer, ServerConn& server) -> Task<Result<transport::StreamConnPtr>> {
    auto conn = co_await dialer.DialStream(Context::Background(), "example.com:443");
    // After a failed dial nothing would set the event, and the wait would not end.
    if (conn) co_await server.wrote.Wait();
    co_return conn;
  };
  auto conn = RunTask(io_, scenario(*dialer_, *conn_));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_EQ(conn_->writes.size(), 1u);
  EXPECT_EQ(Decoded(conn_->Wire()).chunks, std::vector<std::string>{address});

  IoResult written = RunTask(io_, (*conn)->Write(AsBytes("hello")));
  EXPECT_FALSE(written.err) << written.err.Message();
  EXPECT_EQ(conn_->writes.size(), 2u);
  // The whole wire is decoded again because the second chunk carries no salt and opens only as a
  // continuation of the first.
  EXPECT_EQ(Decoded(conn_->Wire()).chunks, (std::vector<std::string>{address, "hello"}));
}

// Reads decrypt what the server sent; Close reaches the raw stream.
TEST_F(StreamDialerTest, ConnectionReadsTheServerAndClosesTheRawStream) {
  // The server's direction has a salt of its own at the front, which the client reads before the
  // first chunk.
  conn_->Reply(WireBuilder(*peer_key_, FixedSalt(key_->SaltSize())).Chunk("HTTP/1.1 200").Chunk(" OK").Wire());

  auto conn = Dial("example.com:80");
  ASSERT_TRUE(conn) << conn.error().Message();
  std::string received(32, '\0');
  size_t filled = 0;
  for (;;) {
    IoResult read =
        RunTask(io_, (*conn)->Read(Bytes(reinterpret_cast<uint8_t*>(received.data()) + filled, 32 - filled)));
    // Bytes are counted before the error is looked at, so data that came along with an error is
    // not lost.
    filled += read.n;
    if (read.err) {
      EXPECT_TRUE(read.err.SameAs(ErrEOF())) << read.err.Message();
      break;
    }
  }
  EXPECT_EQ(received.substr(0, filled), "HTTP/1.1 200 OK");

  EXPECT_FALSE((*conn)->Close());
  // Exactly one close also shows that reaching the end of the stream did not close it already.
  EXPECT_EQ(conn_->closes, 1);
}

}  // namespace
}  // namespace corvane::shadowsocks
