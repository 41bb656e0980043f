#include "http/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "support/loopback.h"
#include "support/memory_conn.h"
#include "support/run_task.h"

namespace corvane::http {
namespace {

using testing::BlockingClient;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

ConstBytes AsBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Answers "/echo" with the request body, "/big" with 10000 bytes written in
// pieces (so the length is not known when the head goes out), anything else
// with 404 without reading the body.
Task<void> Handle(ResponseWriter& response, Request& request) {
  if (request.target == "/echo") {
    std::string body;
    std::vector<uint8_t> buffer(4096);
    for (;;) {
      IoResult read = co_await request.body->Read(buffer);
      body.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
      if (read.err) break;
    }
    co_await response.Write(AsBytes(body));
    co_return;
  }
  if (request.target == "/big") {
    std::string piece(1000, 'b');
    for (int i = 0; i < 10; ++i) co_await response.Write(AsBytes(piece));
    co_return;
  }
  co_await WriteError(response, "404 page not found", 404);
}

// The server on a loop thread; the test's thread is the client.
class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(ServerOptions options = {})
      : listener_(loop_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(Handle, options) {
    asio::co_spawn(loop_.io(), server_.Serve(listener_), asio::detached);
    loop_.Start();
  }
  void TearDown() override { loop_.Stop(); }

  uint16_t Port() const { return listener_.local_endpoint().port(); }

  testing::LoopThread loop_;
  asio::ip::tcp::acceptor listener_;
  Server server_;
};

TEST_F(ServerTest, TellsAClientThatExpectsItToSendTheBodyWhenTheBodyIsRead) {
  BlockingClient client(Port());
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  std::string answer = client.ReadAll();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nhello"));
}

TEST_F(ServerTest, SendsNoContinueWhenTheBodyIsNotWanted) {
  BlockingClient client(Port());
  client.Send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string answer = client.ReadExactly(19);
  EXPECT_EQ(answer, "HTTP/1.1 404 Not Fo");
}

TEST_F(ServerTest, AnswersHTTP10ClientsWithoutChunks) {
  BlockingClient client(Port());
  client.Send("GET /big HTTP/1.0\r\nHost: x\r\n\r\n");
  std::string answer = client.ReadAll();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, Not(HasSubstr("Transfer-Encoding")));
  // The body runs to the end of the connection.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::string(10000, 'b'))) << answer.substr(0, 200);

  BlockingClient chunked(Port());
  chunked.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(chunked.ReadAll(), HasSubstr("Transfer-Encoding: chunked\r\n"));
}

TEST_F(ServerTest, TakesRequestHeadsUpToAMebibyte) {
  std::string fields;
  for (int i = 0; i < 18; ++i) fields += fmt::format("Cookie: {}\r\n", std::string(50000, 'c'));
  BlockingClient client(Port());
  client.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n" + fields + "Connection: close\r\n\r\n");
  EXPECT_THAT(client.ReadAll(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(ServerTest, RefusesAFieldTooLargeToKeepAndServesOn) {
  BlockingClient client(Port());
  client.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n");
  EXPECT_THAT(client.ReadAll(), StartsWith("HTTP/1.1 400 Bad Request\r\n"));

  BlockingClient next(Port());
  next.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(next.ReadAll(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
}

// Chunked bodies that arrive a byte at a time, as a slow link may deliver
// them, end where they should: the handler gets the whole body and the
// request pipelined behind it is served too. A final chunk that comes first,
// with a trailer, once tripped the parser's own consistency check.
TEST(ServerStreamTest, ReadsChunkedBodiesArrivingAByteAtATime) {
  struct Case {
    std::string wire;
    std::string body;
  };
  const Case cases[] = {
      {"0\r\n\r\n", ""},
      {"0\r\nX-Trailer: 1\r\n\r\n", ""},
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5;ext=1\r\nhello\r\n000\r\nX-Trailer: 1\r\n\r\n", "hello"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.wire +
                          "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto conn = std::make_shared<testing::MemoryConn>(io.get_executor(), request, 1);
    Server server(Handle);
    testing::RunTask(io, server.ServeStream(conn));
    const std::string& answer = conn->Written();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n")) << c.wire;
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n" + c.body + "HTTP/1.1 404 Not Found\r\n")) << c.wire;
  }
}

// Collects what is written to std::cerr while it lives.
class CerrCapture {
 public:
  CerrCapture() : previous_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  std::string Text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* previous_;
};

// Failed accepts (out of descriptors, say) are not each printed: the loop
// tells the first, pauses before the next, and counts the whole run in one
// line once an accept works again, then serves on.
TEST(ServerAcceptTest, TellsARunOfFailedAcceptsInOneLineAndServesOn) {
  CerrCapture log;
  testing::LoopThread loop;
  // Bound but not listening: every accept fails until it listens.
  asio::ip::tcp::acceptor listener(loop.io());
  listener.open(asio::ip::tcp::v4());
  listener.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Server server(Handle);
  asio::co_spawn(loop.io(), server.Serve(listener), asio::detached);
  // Each failure arms the pause; the next accept fails as soon as it is over.
  loop.io().poll();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(loop.io().run_one_for(10s), 1u);
    loop.io().poll();
  }
  listener.listen();
  loop.Start();

  BlockingClient client(listener.local_endpoint().port());
  client.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(client.ReadAll(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  loop.Stop();
  EXPECT_EQ(log.Text(),
            "http: Accept error: Invalid argument; retrying\n"
            "http: Accept error: Invalid argument (4 in a row)\n");
}

class ServerTimeoutTest : public ServerTest {
 protected:
  ServerTimeoutTest() : ServerTest(ServerOptions{200ms, 300ms}) {}
};

TEST_F(ServerTimeoutTest, ClosesAConnectionWhoseHeadDoesNotArrive) {
  for (std::string_view start : {"", "GET /big HTTP/1.1\r\nHost: x\r\n"}) {
    BlockingClient client(Port());
    client.Send(start);
    // Closed without an answer, long before the read below gives up.
    EXPECT_EQ(client.ReadAll(20s), "") << start;
    EXPECT_TRUE(client.PeerClosed()) << start;
  }
}

TEST_F(ServerTimeoutTest, ClosesAnIdleKeepAliveConnection) {
  BlockingClient client(Port());
  client.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = client.ReadAll(20s);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(answer.ends_with("404 page not found\n"));
  EXPECT_TRUE(client.PeerClosed());
}

}  // namespace
}  // namespace corvane::http
