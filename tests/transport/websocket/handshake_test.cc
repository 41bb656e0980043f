// The opening handshake as the server sees it, and the answers that fail it.
#include "transport/websocket/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "core/fake_io.h"
#include "support/memory_pipe.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/websocket/endpoint.h"
#include "transport/websocket/scripted_server.h"
#include "transport/websocket/user_agent.h"

namespace corvane::websocket {
namespace {

using namespace std::string_literals;
using corvane::testing::AsBytes;
using corvane::testing::MemoryPipe;
using corvane::testing::RunTask;
using transport::StreamConnPtr;

class HandshakeTest : public ::testing::Test {
 protected:
  // Connects to `url` over a new pipe while `server` plays the other end.
  Result<StreamConnPtr> Connect(const std::string& url, std::function<Task<void>(MemoryPipe&)> server,
                                const std::vector<Option>& opts = {}, Context ctx = Context::Background()) {
    auto [client, server_end] = MemoryPipe::New(io_.get_executor());
    client_ = client;
    server_ = server_end;
    asio::co_spawn(io_, server(*server_), asio::detached);
    auto dialer = std::make_shared<transport::FuncStreamDialer>(
        [client](Context, std::string) -> Task<Result<StreamConnPtr>> { co_return client; });
    auto connect = NewStreamEndpoint(url, std::make_shared<transport::StreamDialerEndpoint>(dialer, "x"), opts);
    EXPECT_TRUE(connect.has_value());
    return RunTask(io_, (*connect)(std::move(ctx)));
  }

  asio::io_context io_;
  std::shared_ptr<MemoryPipe> client_;
  std::shared_ptr<MemoryPipe> server_;
};

// RFC 6455 section 1.3's example.
TEST(AcceptKeyTest, MatchesTheRFCExample) {
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// "Corvane (os; arch; toolchain version)".
TEST(UserAgentTest, NamesTheBuild) {
  EXPECT_THAT(UserAgent(), ::testing::MatchesRegex(
                               R"(Corvane \((linux|windows); (amd64|arm64); (gcc|clang) [0-9]+\.[0-9]+\.[0-9]+\))"));
}

// The request: GET of the URL's path (and query) in origin form, the URL's
// host with its port as Host, the upgrade headers, a fresh 16-byte key,
// version 13 and the User-Agent, in one write; options add or replace
// headers.
TEST_F(HandshakeTest, RequestBytes) {
  struct Case {
    std::string url;
    std::vector<Option> opts;
    std::string request_line;
    std::string host;
    std::string extra;
  } cases[] = {
      {"ws://example.com:8080/t?q=1",
       {},
       "GET /t?q=1 HTTP/1.1",
       "example.com:8080",
       "User-Agent: " + UserAgent() + "\r\n"},
      {"ws://[::1]", {}, "GET / HTTP/1.1", "[::1]", "User-Agent: " + UserAgent() + "\r\n"},
      {"ws://h.test/a%20b",
       {WithHeader("User-Agent", "tester"), WithHeader("X-Token", "t1")},
       "GET /a%20b HTTP/1.1",
       "h.test",
       "User-Agent: tester\r\nX-Token: t1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string head;
    auto conn = Connect(
        c.url,
        [&head](MemoryPipe& server) -> Task<void> {
          head = co_await corvane::testing::ReadRequestHead(server);
          server.Close();
        },
        c.opts);
    EXPECT_FALSE(conn.has_value());
    std::string key = corvane::testing::ChallengeKeyOf(head);
    auto raw_key = base64::DecodeStd(key);
    ASSERT_TRUE(raw_key.has_value()) << head;
    EXPECT_EQ(raw_key->size(), 16u);
    EXPECT_EQ(head, c.request_line + "\r\nHost: " + c.host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n" + c.extra + "\r\n");
    ASSERT_FALSE(client_->Writes().empty());
    EXPECT_EQ(client_->Writes().front(), head.size());
  }
}

// Only a 101 with the upgrade headers and the right accept value opens the
// connection; anything else fails and closes it.
TEST_F(HandshakeTest, RejectedAnswers) {
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    std::string name;
    std::string answer;  // "{accept}" stands for the right accept value
    std::string want;
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "websocket: bad handshake"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "websocket: bad handshake"},
      {"bad accept", "HTTP/1.1 101 Switching Protocols\r\n" + upgrade + "Sec-WebSocket-Accept: xyz=\r\n\r\n",
       "websocket: bad handshake"},
      {"no accept", "HTTP/1.1 101 Switching Protocols\r\n" + upgrade + "\r\n", "websocket: bad handshake"},
      {"no upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "websocket: bad handshake"},
      {"connection without upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: "
       "{accept}\r\n\r\n",
       "websocket: bad handshake"},
      {"extension not asked for",
       "HTTP/1.1 101 Switching Protocols\r\n" + upgrade +
           "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "websocket: bad handshake"},
      {"garbage", "hello there\r\n\r\n", "websocket: bad handshake"},
      {"cut short", "HTTP/1.1 101 Switching Protocols\r\nUpgr", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connect("ws://h.test/", [&c](MemoryPipe& server) -> Task<void> {
      std::string head = co_await corvane::testing::ReadRequestHead(server);
      std::string answer = c.answer;
      if (size_t at = answer.find("{accept}"); at != std::string::npos) {
        answer.replace(at, 8, acceptKey(corvane::testing::ChallengeKeyOf(head)));
      }
      co_await server.Write(AsBytes(answer));
      co_await server.CloseWrite();
    });
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.want);
    EXPECT_TRUE(client_->Closed());
  }
}

// Header names and the Connection token match without regard to case, and
// Connection may list other tokens.
TEST_F(HandshakeTest, AnswerHeadersMatchWithoutCase) {
  auto conn = Connect("ws://h.test/", [](MemoryPipe& server) -> Task<void> {
    std::string head = co_await corvane::testing::ReadRequestHead(server);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n"
        "sec-websocket-accept: " +
        acceptKey(corvane::testing::ChallengeKeyOf(head)) + "\r\n\r\n";
    co_await server.Write(AsBytes(answer));
  });
  EXPECT_TRUE(conn.has_value()) << conn.error().Message();
}

// The Context bounds the handshake: a server that never answers fails it
// with the Context's error once that ends, and the connection is closed.
TEST_F(HandshakeTest, ContextEndsAWaitingHandshake) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto conn = Connect(
      "ws://h.test/", [](MemoryPipe& server) -> Task<void> { co_await corvane::testing::ReadRequestHead(server); }, {},
      ctx);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().SameAs(ErrDeadlineExceeded())) << conn.error().Message();
  EXPECT_TRUE(client_->Closed());
}

}  // namespace
}  // namespace corvane::websocket
