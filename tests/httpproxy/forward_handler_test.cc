#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpproxy/proxy_fixture.h"
#include "support/process.h"
#include "support/test_origin.h"

namespace corvane::httpproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestOrigin;

// curl as the proxy's client, the test origin as the destination.
class ForwardTest : public ProxyFixture {
 protected:
  ForwardTest() : origin_(loop_.io()) { loop_.Start(); }

  // Runs curl through the proxy; standard output ends with the status code.
  testing::ProcessOutcome Curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-x", ProxyURL(), "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, std::chrono::seconds(30));
  }

  TestOrigin origin_;
};

TEST_F(ForwardTest, RelaysStatusHeaderFieldsAndBody) {
  struct Case {
    std::string path;
    std::string out;
  } cases[] = {
      {"/bytes/100", TestOrigin::Pattern(100) + "\n200"},
      {"/bytes/70000?chunked=1", TestOrigin::Pattern(70000) + "\n200"},
      {"/status/404", "status 404\n\n404"},
      {"/redirect/10", "done\n200"},
      {"/redirect/11", "Failed to fetch destination\n\n503"},
      {"/gzip", TestOrigin::GzipText() + "\n200"},
  };
  for (const auto& c : cases) {
    auto outcome = Curl({origin_.URL(c.path)});
    EXPECT_EQ(outcome.exit_status, 0) << c.path << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.path;
  }
}

TEST_F(ForwardTest, StreamsARequestBodyToTheDestination) {
  std::string body = TestOrigin::Pattern(100000);
  auto outcome = Curl({"--data-binary", body, "-H", "Content-Type: application/octet-stream", origin_.URL("/echo")});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, ::testing::StartsWith("POST /echo\n"));
  // The incoming length is not carried over: the body goes out chunked.
  EXPECT_THAT(outcome.out, HasSubstr("Transfer-Encoding: chunked\n"));
  EXPECT_THAT(outcome.out, HasSubstr("\n\n" + body + "\n200"));
}

TEST_F(ForwardTest, FieldsForOneConnectionAndTheTransportStayWithTheProxy) {
  auto outcome = Curl({"-U", "user:secret", "-H", "Transport: ss://secret@example.com:1", "-H", "Keep-Alive: 300",
                       "-H", "Connection: keep-alive, X-Hop", "-H", "X-Hop: private", "-H", "TE: trailers", "-H",
                       "Upgrade: websocket", "-H", "X-End-To-End: kept", origin_.URL("/echo")});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("X-End-To-End: kept\n"));
  for (const char* field : {"Transport:", "Proxy-Authorization:", "Proxy-Connection:", "Keep-Alive:", "Connection:",
                            "X-Hop:", "TE:", "Upgrade:"}) {
    EXPECT_THAT(outcome.out, Not(HasSubstr(std::string("\n") + field))) << field;
  }
}

TEST_F(ForwardTest, ReusesTheDestinationConnection) {
  auto outcome = Curl({origin_.URL("/bytes/10"), origin_.URL("/bytes/20")});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(testing::OnLoop(loop_, [this] { return origin_.Requests(); }), 2u);
  EXPECT_EQ(testing::OnLoop(loop_, [this] { return origin_.Connections(); }), 1u);
}

TEST_F(ForwardTest, ClientLeavingAbortsTheForwardedRequest) {
  {
    testing::BlockingClient client(proxy_port_);
    client.Send(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", origin_.URL("/stall"), origin_.Address()));
    ASSERT_TRUE(testing::CompletesOnLoop(loop_, origin_.WaitForRequests(1), std::chrono::seconds(10)));
  }
  // The destination never answers; the proxy must give the request up and
  // close its connection once the client is gone.
  EXPECT_TRUE(testing::CompletesOnLoop(loop_, origin_.WaitForClosedConnections(1), std::chrono::seconds(10)));
}

TEST_F(ForwardTest, RequestsThatAreNotForAProxyAnswer404) {
  for (const char* request : {"GET /bytes/10 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                              "connect /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"}) {
    testing::BlockingClient client(proxy_port_);
    client.Send(request);
    std::string answer = client.ReadAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n404 page not found\n")) << answer;
  }
}

TEST_F(ForwardTest, MalformedRequestIsRejectedByTheServer) {
  testing::BlockingClient client(proxy_port_);
  client.Send("NOT A REQUEST\r\n\r\n");
  EXPECT_TRUE(client.ReadAll().starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

}  // namespace
}  // namespace corvane::httpproxy
