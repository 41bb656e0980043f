#include "http/http2/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include "core/read_full.h"
#include "http/client/client_test_util.h"
#include "support/http2_test_server.h"
#include "support/memory_pipe.h"

namespace corvane::http::testing {
namespace {

using corvane::testing::Http2TestServer;
using corvane::testing::MemoryPipe;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A client session and nghttp2's server session on the two ends of an
// in-memory pipe, on a loop the test turns by hand: Settle() runs it until
// nothing is left to do, which is how far the server can go.
class Http2SessionTest : public ::testing::Test {
 protected:
  void Open(std::string response_body) {
    auto [client_end, server_end] = MemoryPipe::New(io.get_executor());
    server = std::make_unique<Http2TestServer>(server_end, 200, std::move(response_body));
    server->Start(io.get_executor());
    auto started = Http2Session::Start(io.get_executor(), client_end);
    ASSERT_TRUE(started) << started.error().Message();
    session = *started;
  }

  void Settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // Reads exactly `n` bytes of the stream's body.
  std::string ReadBody(Http2Stream& stream, size_t n) {
    return RunTask(io, [](Http2Stream& stream, size_t n) -> Task<std::string> {
      std::string body;
      std::vector<uint8_t> buffer(16 * 1024);
      while (body.size() < n) {
        IoResult read = co_await stream.ReadBody(Bytes(buffer).first(std::min(buffer.size(), n - body.size())));
        body.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
        if (read.err) break;
      }
      co_return body;
    }(stream, n));
  }

  asio::io_context io;
  std::unique_ptr<Http2TestServer> server;
  std::shared_ptr<Http2Session> session;
};

TEST_F(Http2SessionTest, TheServerSendsNoMoreThanTheWindowAheadOfTheReader) {
  constexpr size_t kSize = 4 * kHttp2StreamWindow;
  Open(TestOrigin::Pattern(kSize));
  boost::beast::http::fields none;
  RequestHead head{"GET", "/", "origin.test", &none, false};
  auto stream = session->Submit(head, false, std::nullopt);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto response = RunTask(io, (*stream)->ReadHead());
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 200);

  // Nothing read: one window's worth and not a byte more.
  Settle();
  EXPECT_EQ(server->BodySent(), static_cast<size_t>(kHttp2StreamWindow));
  std::string body;
  for (size_t step : {kHttp2StreamWindow / 4, kHttp2StreamWindow / 4, kHttp2StreamWindow / 8, kHttp2StreamWindow}) {
    SCOPED_TRACE(body.size());
    body += ReadBody(**stream, step);
    Settle();
    // Never more than a window ahead; never held back so far that less
    // than half of it is left, or the reader would wait on the server.
    EXPECT_LE(server->BodySent() - body.size(), static_cast<size_t>(kHttp2StreamWindow));
    EXPECT_GE(server->BodySent() - body.size(), static_cast<size_t>(kHttp2StreamWindow / 2));
  }
  body += ReadBody(**stream, kSize);
  ASSERT_EQ(body.size(), kSize);
  EXPECT_TRUE(body == TestOrigin::Pattern(kSize));
  EXPECT_TRUE((*stream)->BodyDone());
}

TEST_F(Http2SessionTest, SendsTheRequestAsAHeaderBlockAndItsBody) {
  Open("");
  boost::beast::http::fields header;
  header.insert("Content-Type", "application/dns-message");
  header.insert("X-Twice", "one");
  header.insert("X-Twice", "two");
  header.insert("Host", "ignored.example");
  header.insert("Content-Length", "999");
  header.insert("TE", "trailers");
  // Only HTTP/1.1 connections have a use for these.
  for (const char* name : {"Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "X-Hop"}) {
    header.insert(name, "1");
  }
  header.insert("Connection", "keep-alive, X-Hop");
  RequestHead head{"POST", "/dns-query?ct=1", "origin.test:8443", &header, true};
  const std::string body = "\x12\x34 query";
  auto stream = session->Submit(head, true, body.size());
  ASSERT_TRUE(stream) << stream.error().Message();
  StringReader reader(body, 3);
  Error sent = RunTask(io, (*stream)->SendBody(reader, body.size()));
  EXPECT_FALSE(sent) << sent.Message();
  Settle();

  ASSERT_EQ(server->Requests().size(), 1);
  const auto& request = server->Requests().at((*stream)->Id());
  EXPECT_EQ(request.fields, (Fields{
                                {":method", "POST"},
                                {":scheme", "https"},
                                {":authority", "origin.test:8443"},
                                {":path", "/dns-query?ct=1"},
                                {"content-type", "application/dns-message"},
                                {"x-twice", "one"},
                                {"x-twice", "two"},
                                {"te", "trailers"},
                                {"accept-encoding", "gzip"},
                                {"content-length", std::to_string(body.size())},
                            }));
  EXPECT_EQ(request.body, body);
}

}  // namespace
}  // namespace corvane::http::testing
