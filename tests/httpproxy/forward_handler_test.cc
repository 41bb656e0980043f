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

  // The head of the last response and its body, as curl saw them.
  struct Fetched {
    int exit_status = -1;
    std::string head;
    std::string body;
  };
  Fetched FetchWithHead(std::vector<std::string> args) {
    args.insert(args.begin(), {"-D", "-"});
    auto outcome = Curl(std::move(args));
    // The bodies here hold no CRLF, so the last blank line ends the last head.
    size_t end = outcome.out.rfind("\r\n\r\n");
    if (end == std::string::npos) return Fetched{outcome.exit_status, "", outcome.out};
    size_t start = outcome.out.rfind("HTTP/", end);
    return Fetched{outcome.exit_status, outcome.out.substr(start, end + 2 - start), outcome.out.substr(end + 4)};
  }

  TestOrigin origin_;
};

TEST_F(ForwardTest, RelaysStatusHeaderFieldsAndBody) {
  struct Case {
    std::string path;
    std::string status_line;
    std::vector<std::string> fields;
    std::vector<std::string> absent;
    std::string body;
  } cases[] = {
      {"/bytes/100", "HTTP/1.1 200 OK", {"Content-Type: application/octet-stream", "Content-Length: 100"},
       {"Transfer-Encoding"}, TestOrigin::Pattern(100) + "\n200"},
      {"/bytes/70000?chunked=1", "HTTP/1.1 200 OK", {"Content-Type: application/octet-stream", "Transfer-Encoding: chunked"},
       {"Content-Length"}, TestOrigin::Pattern(70000) + "\n200"},
      {"/status/404", "HTTP/1.1 404 Not Found", {"Content-Type: text/plain", "Content-Length: 11"}, {},
       "status 404\n\n404"},
      {"/redirect/10", "HTTP/1.1 200 OK", {"Content-Length: 4"}, {"Location"}, "done\n200"},
      {"/redirect/11", "HTTP/1.1 503 Service Unavailable",
       {"Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff"}, {},
       "Failed to fetch destination\n\n503"},
      // Decoded by the proxy: the encoding and the encoded length are gone.
      {"/gzip", "HTTP/1.1 200 OK", {"Content-Type: text/plain"}, {"Content-Encoding", "Content-Length"},
       TestOrigin::GzipText() + "\n200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fetched = FetchWithHead({origin_.URL(c.path)});
    EXPECT_EQ(fetched.exit_status, 0);
    EXPECT_THAT(fetched.head, ::testing::StartsWith(c.status_line + "\r\n"));
    for (const auto& field : c.fields) EXPECT_THAT(fetched.head, HasSubstr("\r\n" + field + "\r\n"));
    for (const auto& field : c.absent) EXPECT_THAT(fetched.head, Not(HasSubstr("\r\n" + field)));
    EXPECT_EQ(fetched.body, c.body);
  }
}

// An origin that closes part-way through a body: the client must see the
// download fail, never a short body passed off as complete.
TEST_F(ForwardTest, ADownloadCutAtTheOriginReachesTheClientCut) {
  const std::string half = TestOrigin::Pattern(1000000).substr(0, 500000);
  struct Case {
    std::string path;
    int curl_exit;  // 18: the transfer ended short of what was announced
    std::string status_line;
    std::vector<std::string> fields;
    std::vector<std::string> absent;
    std::string body;
  } cases[] = {
      // Nothing had gone out yet: the client gets the failure as the answer.
      {"/cut/1000", 0, "HTTP/1.1 503 Service Unavailable", {"Content-Length: 22", "Connection: close"},
       {"Transfer-Encoding"}, "Failed write response\n\n503"},
      {"/cut/1000?chunked=1", 0, "HTTP/1.1 503 Service Unavailable", {"Content-Length: 22"}, {},
       "Failed write response\n\n503"},
      // The declared length stays and the body stays short of it.
      {"/cut/1000000", 18, "HTTP/1.1 200 OK", {"Content-Length: 1000000"}, {"Transfer-Encoding"}, half + "\n200"},
      // Chunked: the text is a chunk of its own and the last chunk never comes.
      {"/cut/1000000?chunked=1", 18, "HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, {"Content-Length"},
       half + "Failed write response\n\n200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fetched = FetchWithHead({origin_.URL(c.path)});
    EXPECT_EQ(fetched.exit_status, c.curl_exit);
    EXPECT_THAT(fetched.head, ::testing::StartsWith(c.status_line + "\r\n"));
    for (const auto& field : c.fields) EXPECT_THAT(fetched.head, HasSubstr("\r\n" + field + "\r\n"));
    for (const auto& field : c.absent) EXPECT_THAT(fetched.head, Not(HasSubstr("\r\n" + field)));
    EXPECT_TRUE(fetched.body == c.body) << fetched.body.size() << " bytes, ending "
                                        << fetched.body.substr(fetched.body.size() - std::min<size_t>(40, fetched.body.size()));
  }
}

TEST_F(ForwardTest, AnswersHTTP10ClientsWithoutChunks) {
  auto fetched = FetchWithHead({"--http1.0", origin_.URL("/bytes/70000?chunked=1")});
  EXPECT_EQ(fetched.exit_status, 0);
  EXPECT_THAT(fetched.head, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(fetched.head, Not(HasSubstr("Transfer-Encoding")));
  EXPECT_EQ(fetched.body, TestOrigin::Pattern(70000) + "\n200");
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
                       "Upgrade: websocket", "-H", "Proxy-Foo: private", "-H", "X-End-To-End: kept",
                       origin_.URL("/echo")});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("X-End-To-End: kept\n"));
  for (const char* field : {"Transport:", "Proxy-Authorization:", "Proxy-Connection:", "Proxy-Foo:", "Keep-Alive:",
                            "Connection:", "X-Hop:", "TE:", "Upgrade:"}) {
    EXPECT_THAT(outcome.out, Not(HasSubstr(std::string("\n") + field))) << field;
  }
}

TEST_F(ForwardTest, ReusesTheDestinationConnection) {
  // Large bodies take the direct path from connection to connection: it must
  // stop exactly at their length for the next answer to be read whole.
  const size_t sizes[] = {10, 200000, 300001, 20};
  std::vector<std::string> urls;
  std::string expected;
  for (size_t size : sizes) {
    urls.push_back(origin_.URL("/bytes/" + std::to_string(size)));
    expected += testing::TestOrigin::Pattern(size) + "\n200";
  }
  auto outcome = Curl(urls);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(outcome.out == expected) << outcome.out.size() << " bytes instead of " << expected.size();
  EXPECT_EQ(testing::OnLoop(loop_, [this] { return origin_.Requests(); }), std::size(sizes));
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

// Browsers leave characters that RFC 3986 keeps out of a URL unescaped in a
// query or path (PHP's "a[]=", pipes in search pages): the destination is
// asked for the target exactly as sent. What no browser sends stays refused.
TEST_F(ForwardTest, ForwardsTheTargetAsSent) {
  const std::string origin = origin_.URL("");
  struct Case {
    std::string target;     // the request line's
    std::string status;     // the answer's status line
    std::string forwarded;  // what the origin was asked for; empty: nothing
  } cases[] = {
      {origin + "/echo?a[]=1&a[]=2", "HTTP/1.1 200 OK", "/echo?a[]=1&a[]=2"},
      {origin + "/echo?filter[name]=x", "HTTP/1.1 200 OK", "/echo?filter[name]=x"},
      {origin + "/echo?q=a|b", "HTTP/1.1 200 OK", "/echo?q=a|b"},
      {origin + "/echo?q={x}", "HTTP/1.1 200 OK", "/echo?q={x}"},
      {origin + "/echo?q=a^b", "HTTP/1.1 200 OK", "/echo?q=a^b"},
      {origin + "/echo?q=`x`", "HTTP/1.1 200 OK", "/echo?q=`x`"},
      {origin + "/echo?q=a\\b", "HTTP/1.1 200 OK", "/echo?q=a\\b"},
      {origin + "/echo?q=\"x\"<y>", "HTTP/1.1 200 OK", "/echo?q=\"x\"<y>"},
      {origin + "/echo?q=100%", "HTTP/1.1 200 OK", "/echo?q=100%"},
      {origin + "/echo?q=%7C%zz", "HTTP/1.1 200 OK", "/echo?q=%7C%zz"},
      {origin + "/echo?q=caf\xc3\xa9", "HTTP/1.1 200 OK", "/echo?q=caf\xc3\xa9"},
      {origin + "/echo?q=1#top", "HTTP/1.1 200 OK", "/echo?q=1"},
      // The origin has no such pages, but it was asked.
      {origin + "/a[1]|b^c", "HTTP/1.1 404 Not Found", "/a[1]|b^c"},
      {origin + "?q=a|b", "HTTP/1.1 404 Not Found", "/?q=a|b"},
      {origin, "HTTP/1.1 404 Not Found", "/"},
      // A path that starts with "//" is a path, not a host to forward to.
      {"//" + origin_.Address() + "/echo", "HTTP/1.1 404 Not Found", ""},
      {"http:///echo", "HTTP/1.1 404 Not Found", ""},
      {origin + "/echo?q=\x01", "HTTP/1.1 400 Bad Request", ""},
      {origin + "/echo?q=\x7f", "HTTP/1.1 400 Bad Request", ""},
      {origin + "/echo?q=a\tb", "HTTP/1.1 400 Bad Request", ""},
      {origin + "/echo?q=a b", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    size_t before = testing::OnLoop(loop_, [this] { return origin_.Requests(); });
    testing::BlockingClient client(proxy_port_);
    client.Send(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", c.target, origin_.Address()));
    std::string answer = client.ReadAll();
    EXPECT_THAT(answer, ::testing::StartsWith(c.status + "\r\n"));
    auto [requests, last] =
        testing::OnLoop(loop_, [this] { return std::pair(origin_.Requests(), origin_.LastTarget()); });
    if (c.forwarded.empty()) {
      EXPECT_EQ(requests, before);
      continue;
    }
    EXPECT_EQ(requests, before + 1);
    EXPECT_EQ(last, c.forwarded);
    if (c.status.ends_with("200 OK")) {
      EXPECT_THAT(answer, HasSubstr("\r\n\r\nGET " + c.forwarded + "\n"));
    }
  }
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
