/*
 * Checks the SOCKS5 client's stream dialing: the bytes it sends, the server answers it rejects,
 * and how it reports errors and releases connections. Most tests give the client a ScriptedServer,
 * whose in-memory connection replays a fixed answer and records what was written, so a whole
 * negotiation runs on one io_context without a network. The last fixture uses a real TCP
 * connection to a server that stays silent, to test deadlines and cancellation. In each dialing
 * test the answer or server is set up first, the dial is run to completion, and then the result
 * and the server's side are compared.
 */
#include "transport/socks5/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/memory_conn.h"
#include "support/run_task.h"
#include "support/tunnel_origin.h"
#include "transport/adaptors.h"
#include "transport/direct/tcp.h"
#include "transport/socks5/reply_code.h"

namespace corvane::socks5 {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::MemoryConn;
using transport::StreamConnPtr;

// A server that always answers with the same scripted bytes, in pieces of
// `piece` bytes; every connection it gave out is kept for inspection.
class ScriptedServer {
 public:
  // The dialer's lambda keeps `this` and a reference to `io`, so the server object must stay in
  // place and outlive every dial made through its clients. Each dial gets a fresh MemoryConn that
  // starts at the beginning of the reply.
  ScriptedServer(asio::io_context& io, std::string reply, size_t piece = 64)
      : endpoint_(std::make_shared<transport::FuncStreamDialer>(
            [this, &io, reply, piece](Context, std::string) -> Task<Result<StreamConnPtr>> {
              conns_.push_back(std::make_shared<MemoryConn>(io.get_executor(), reply, piece));
              co_return conns_.back();
            })) {}

  // The qualified call is needed because this member hides the namespace function of the same
  // name.
  std::shared_ptr<Client> NewClient() {
    return socks5::NewClient(std::make_shared<transport::StreamDialerEndpoint>(endpoint_, "socks.test:1080"));
  }
  // Valid only after a dial has reached the server, since back() on an empty vector is undefined.
  MemoryConn& Last() { return *conns_.back(); }

 private:
  transport::StreamDialerPtr endpoint_;
  std::vector<std::shared_ptr<MemoryConn>> conns_;
};

// The s suffix keeps the zero byte; as a plain C string the constant would end after the version
// byte.
const std::string kNoAuth = "\x05\x00"s;
// The last two bytes are the port, high byte first: 0x04 * 256 + 0x38 = 1080.
const std::string kGranted = "\x05\x00\x00\x01\x0a\x00\x00\x01\x04\x38"s;  // bound 10.0.0.1:1080

class ClientTest : public ::testing::Test {
 protected:
  Result<StreamConnPtr> Dial(Client& client, const std::string& destination) {
    return testing::RunTask(io_, client.DialStream(Context::Background(), destination));
  }
  std::string ReadAll(transport::StreamConn& conn) {
    return testing::RunTask(io_, [&]() -> Task<std::string> {
      std::string got;
      std::vector<uint8_t> buffer(16);
      for (;;) {
        IoResult read = co_await conn.Read(buffer);
        // Bytes are appended before the error is looked at, so data that arrives together with the
        // end of the stream is kept.
        got.append(buffer.begin(), buffer.begin() + static_cast<long>(read.n));
        if (read.err) co_return got;
      }
    }());
  }

  asio::io_context io_;
};

// Greeting, sub-negotiation and request leave in one write, byte for byte,
// and the returned connection reads straight on from the destination.
TEST_F(ClientTest, SendsEverythingInOneWrite) {
  // In the credentials row, 05 01 02 offers method 2 alone, 01 04 user 06 secret carries both
  // strings behind their lengths, and 05 01 00 03 0b starts a connect request for an 11-byte name.
  // Port 443 ends it as 01 bb. The literals are split before "example.com" because a hex escape
  // takes in every hex digit that follows, and \x0be would become one character.
  struct Case {
    const char* name;
    const char* username;
    const char* password;
    std::string destination;
    std::string method_reply;
    std::string want;
  } cases[] = {
      {"no credentials", nullptr, nullptr, "1.2.3.4:80", kNoAuth,
       "\x05\x01\x00\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50"s},
      {"credentials", "user", "secret", "example.com:443", "\x05\x02\x01\x00"s,
       "\x05\x01\x02\x01\x04user\x06secret\x05\x01\x00\x03\x0b"s + "example.com\x01\xbb"s},
      {"credentials sent, server needs none", "u", "p", "example.com:443", kNoAuth,
       "\x05\x01\x02\x01\x01u\x01p\x05\x01\x00\x03\x0b"s + "example.com\x01\xbb"s},
      {"IPv4-mapped IPv6 as IPv4", nullptr, nullptr, "[::ffff:1.2.3.4]:80", kNoAuth,
       "\x05\x01\x00\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50"s},
      {"IPv6", nullptr, nullptr, "[2001:db8::1]:8080", kNoAuth,
       "\x05\x01\x00\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x1f\x90"s},
      {"name as written", nullptr, nullptr, "ExAmple.COM:0", kNoAuth,
       "\x05\x01\x00\x05\x01\x00\x03\x0b"s + "ExAmple.COM\x00\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With pieces of 1 byte each reply field arrives broken up. With 64, the whole answer fits in
    // one piece (2 + 10 + 16 = 28 bytes without credentials), so a client that read too far would
    // lose the start of the destination's data.
    for (size_t piece : {size_t{1}, size_t{64}}) {
      ScriptedServer server(io_, c.method_reply + kGranted + "from destination", piece);
      auto client = server.NewClient();
      if (c.username) {
        ASSERT_FALSE(client->SetCredentials(c.username, c.password));
      }
      auto conn = Dial(*client, c.destination);
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      EXPECT_EQ(server.Last().Written(), c.want);
      // A single write means the client sends its request without waiting for the method reply,
      // which is why the row where the server needs no credentials still expects them in the
      // output.
      EXPECT_EQ(server.Last().WriteCalls(), 1u);
      EXPECT_EQ(ReadAll(**conn), "from destination");
    }
  }
}

// Every refusal or malformed answer ends the dial with its own message and
// closes the connection to the server.
TEST_F(ClientTest, ServerRepliesThatFail) {
  // The rows follow the negotiation from step to step, cutting or spoiling the answer at each. The
  // refusals with codes 1, 8 and 9 carry no bound address at all, so they also show that the reply
  // code is judged before the address is read. Code 9 has no name and is reported by number.
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {"", "failed to read method server response: EOF"},
      {"\x05"s, "failed to read method server response: unexpected EOF"},
      {"\x04\x00"s, "invalid protocol version 4. Expected 5"},
      {"\x05\xff"s, "unsupported SOCKS authentication method 255. Expected 2"},
      {"\x05\x01"s, "unsupported SOCKS authentication method 1. Expected 2"},
      {"\x05\x02"s, "failed to read authentication version and status: EOF"},
      {"\x05\x02\x01"s, "failed to read authentication version and status: unexpected EOF"},
      {"\x05\x02\x05\x00"s, "invalid authentication version 5. Expected 1"},
      {"\x05\x02\x01\x01"s, "authentication failed: 1"},
      {kNoAuth, "failed to read connect server response: EOF"},
      {kNoAuth + "\x05\x00"s, "failed to read connect server response: unexpected EOF"},
      {kNoAuth + "\x04\x00\x00"s, "invalid protocol version 4. Expected 5"},
      {kNoAuth + "\x05\x01\x00"s, "general SOCKS server failure"},
      {kNoAuth + "\x05\x08\x00"s, "address type not supported"},
      {kNoAuth + "\x05\x09\x00"s, "reply code 9"},
      {kNoAuth + "\x05\x00\x00"s, "failed to read bound address: EOF"},
      {kNoAuth + "\x05\x00\x00\x02\x00\x00\x00\x00\x00\x00"s,
       "failed to read bound address: unrecognized address type"},
      {kNoAuth + "\x05\x00\x00\x01\x7f\x00"s, "failed to read bound address: unexpected EOF"},
      {kNoAuth + "\x05\x00\x00\x03\x05"s + "abc", "failed to read bound address: unexpected EOF"},
      {kNoAuth + "\x05\x00\x00\x01\x7f\x00\x00\x01"s, "failed to read bound address: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScriptedServer server(io_, c.reply, 1);
    auto client = server.NewClient();
    // Credentials are set for every row so that a reply choosing method 2 leads into the
    // sub-negotiation. The rows that begin with kNoAuth skip that step and go on to the connect
    // reply.
    ASSERT_FALSE(client->SetCredentials("user", "pass"));
    auto conn = Dial(*client, "example.com:80");
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.want);
    EXPECT_TRUE(server.Last().Closed());
  }
}

TEST_F(ClientTest, RefusalsAreComparableReplyCodes) {
  struct Case {
    uint8_t code;
    const Error& want;
  } cases[] = {
      {1, ErrGeneralServerFailure()}, {2, ErrConnectionNotAllowedByRuleset()},
      {3, ErrNetworkUnreachable()},   {4, ErrHostUnreachable()},
      {5, ErrConnectionRefused()},    {6, ErrTTLExpired()},
      {7, ErrCommandNotSupported()},  {8, ErrAddressTypeNotSupported()},
  };
  for (const auto& c : cases) {
    ScriptedServer server(io_, kNoAuth + "\x05"s + static_cast<char>(c.code) + "\x00"s);
    // The temporary client lives until the end of this full expression, and Dial runs the
    // coroutine to completion inside it, so the client outlasts its own dial.
    auto conn = Dial(*server.NewClient(), "example.com:80");
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(Is(conn.error(), c.want)) << conn.error().Message();
    // Comparing with every other code as well catches a match that would accept any refusal.
    for (const auto& other : cases) {
      if (&other != &c) {
        EXPECT_FALSE(Is(conn.error(), other.want)) << conn.error().Message();
      }
    }
  }
  EXPECT_EQ(ErrConnectionRefused().Message(), "connection refused");
  // Two separately made errors for the same unnamed code still count as the same.
  EXPECT_TRUE(ReplyCode(9).SameAs(ReplyCode(9)));
}

// A destination that cannot be encoded fails before anything is sent.
TEST_F(ClientTest, BadDestinationsSendNothing) {
  // A name's length is sent in one byte, so 255 is the longest that fits and 256 must fail;
  // likewise 65536 is one more than a 16-bit port can hold.
  struct Case {
    std::string destination;
    std::string want;
  } cases[] = {
      {std::string(256, 'a') + ":80", "failed to create SOCKS5 address: domain name length = 256 is over 255"},
      {"example.com:65536", "failed to create SOCKS5 address: invalid port \"65536\""},
      {"example.com", "failed to create SOCKS5 address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    ScriptedServer server(io_, kNoAuth + kGranted);
    auto conn = Dial(*server.NewClient(), c.destination);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().Message().starts_with(c.want)) << conn.error().Message();
    // Last() works here because the server is dialed even for a bad destination; the failure then
    // closes that connection with nothing written to it.
    EXPECT_EQ(server.Last().Written(), "");
    EXPECT_TRUE(server.Last().Closed());
  }
  ScriptedServer server(io_, kNoAuth + kGranted);
  // The longest name that fits still gets through, which pins the limit from the other side.
  EXPECT_TRUE(Dial(*server.NewClient(), std::string(255, 'a') + ":80").has_value());
}

TEST_F(ClientTest, ServerUnreachable) {
  auto failing = std::make_shared<transport::FuncStreamDialer>([](Context, std::string) -> Task<Result<StreamConnPtr>> {
    co_return Fail(Error::New("connection refused by test"));
  });
  auto client = NewClient(std::make_shared<transport::StreamDialerEndpoint>(failing, "socks.test:1080"));
  auto conn = Dial(*client, "example.com:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "could not connect to SOCKS5 proxy: connection refused by test");
}

TEST(ClientCredentialsTest, Limits) {
  std::string longest(255, 'x');
  std::string too_long(256, 'x');
  // The row with an empty username and an overlong password reports the username, so the username
  // is checked first. A null `want` stands for success.
  struct Case {
    std::string username;
    std::string password;
    const char* want;
  } cases[] = {
      {longest, longest, nullptr},
      {too_long, "", "username exceeds 255 bytes"},
      {"", too_long, "username must be at least 1 byte"},
      {"u", too_long, "password exceeds 255 bytes"},
      {"u", "", "password must be at least 1 byte"},
  };
  for (const auto& c : cases) {
    // The null endpoint does no harm because nothing is dialed in this test.
    auto client = NewClient(nullptr);
    Error err = client->SetCredentials(c.username, c.password);
    EXPECT_EQ(err ? err.Message() : "", c.want ? c.want : "") << c.username.size() << "/" << c.password.size();
  }
}

// A server that accepts and never answers: the dial ends with the Context,
// says which step it was in, and lets go of the connection.
class SilentServerTest : public ::testing::Test {
 protected:
  // origin_ is built on the io_context of loop_, so loop_ has to be declared before it. The client
  // runs on io_ instead, which RunTask drives from the test itself.
  SilentServerTest() : origin_(loop_.io(), testing::TunnelOrigin::Mode::kSilent) { loop_.Start(); }

  std::shared_ptr<Client> ClientOf(transport::StreamDialerPtr base) {
    return NewClient(std::make_shared<transport::StreamDialerEndpoint>(std::move(base),
                                                                       "127.0.0.1:" + std::to_string(origin_.Port())));
  }

  testing::LoopThread loop_;
  testing::TunnelOrigin origin_;
  asio::io_context io_;
};

TEST_F(SilentServerTest, DeadlineEndsTheNegotiation) {
  auto client = ClientOf(std::make_shared<transport::TCPDialer>());
  // The 200 ms count from here and so include the TCP connect, which on loopback leaves nearly all
  // of the time to the negotiation.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto conn = testing::RunTask(io_, client->DialStream(ctx, "example.com:80"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "failed to read method server response: context deadline exceeded");
  // The message names the step in front of the cause, yet Is still finds the deadline error
  // beneath that text.
  EXPECT_TRUE(Is(conn.error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(origin_.WaitForEnded(1, 10s));
}

TEST_F(SilentServerTest, CancelEndsTheNegotiation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the server connection is open, so the negotiation is what
  // the cancel interrupts.
  auto tcp = std::make_shared<transport::TCPDialer>();
  // The lambda copies `cancel`, and it returns the open connection after calling it. The dial
  // itself therefore succeeds, and the client meets a cancelled context only when it starts to
  // negotiate.
  auto base = std::make_shared<transport::FuncStreamDialer>(
      [tcp, cancel](Context dial_ctx, std::string address) -> Task<Result<StreamConnPtr>> {
        auto conn = co_await tcp->DialStream(std::move(dial_ctx), std::move(address));
        cancel();
        co_return conn;
      });
  auto conn = testing::RunTask(io_, ClientOf(base)->DialStream(ctx, "example.com:80"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(Is(conn.error(), ErrCanceled())) << conn.error().Message();
  // Only the end of the message is fixed, so the test does not depend on which step noticed the
  // cancel.
  EXPECT_TRUE(conn.error().Message().ends_with(": context canceled")) << conn.error().Message();
  EXPECT_TRUE(origin_.WaitForEnded(1, 10s));
}

}  // namespace
}  // namespace corvane::socks5
