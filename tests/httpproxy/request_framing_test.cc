// Requests whose end a proxy and a destination could find in different
// places let one request carry another past the proxy (RFC 9112): each is
// refused with 400 and its connection closed before any of it is forwarded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "httpproxy/proxy_fixture.h"
#include "support/test_origin.h"

namespace corvane::httpproxy {
namespace {

using testing::TestOrigin;

// Asked of the proxy itself behind every request: answered (404) only when
// the connection is still open after the request before it.
constexpr std::string_view kProbe = "GET /probe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
constexpr std::string_view kProbeAnswer = "HTTP/1.1 404 Not Found";

// The status lines of the answers in `answer`, in order. (No body here holds
// one, and a body need not end in a line break.)
std::vector<std::string> StatusLines(const std::string& answer) {
  static const std::regex kStatusLine("HTTP/1\\.[01] [0-9]{3} [^\r]*(?=\r\n)");
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(answer.begin(), answer.end(), kStatusLine); it != std::sregex_iterator(); ++it) {
    lines.push_back(it->str());
  }
  return lines;
}

class RequestFramingTest : public ProxyFixture {
 protected:
  RequestFramingTest() { loop_.Start(); }
};

TEST_F(RequestFramingTest, RefusesRequestsWhoseEndIsInDoubt) {
  struct Case {
    const char* name;
    // "{0}" stands for the origin's address.
    std::string request;
    std::vector<std::string> answers;  // status lines; the probe's too when the connection stayed open
    std::vector<std::string> origin_saw;
    bool origin_connection_closed = false;
  } cases[] = {
      {"sound chunked body",
       "POST http://{0}/echo HTTP/1.1\r\nHost: {0}\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {"HTTP/1.1 200 OK", std::string(kProbeAnswer)},
       {"/echo"}},
      {"last coding not chunked",
       "POST http://{0}/echo HTTP/1.1\r\nHost: {0}\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET http://{0}/smuggled HTTP/1.1\r\nHost: {0}\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       {}},
      {"chunked then another coding",
       "POST http://{0}/echo HTTP/1.1\r\nHost: {0}\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "GET http://{0}/smuggled HTTP/1.1\r\nHost: {0}\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       {}},
      {"unknown coding",
       "POST http://{0}/echo HTTP/1.1\r\nHost: {0}\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET http://{0}/smuggled HTTP/1.1\r\nHost: {0}\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       {}},
      {"length and chunked",
       "POST http://{0}/echo HTTP/1.1\r\nHost: {0}\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       {}},
      {"no Host", "GET http://{0}/echo HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 Bad Request"}, {}},
      {"two Hosts", "GET http://{0}/echo HTTP/1.1\r\nHost: {0}\r\nHost: {0}\r\n\r\n", {"HTTP/1.1 400 Bad Request"}, {}},
      {"chunked in HTTP/1.0",
       "POST http://{0}/echo HTTP/1.0\r\nHost: {0}\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       {}},
      // The head and the first chunk have gone upstream when the bad size
      // turns up: that connection is closed, never kept for another request.
      {"malformed chunk size",
       "POST http://{0}/echo HTTP/1.1\r\nHost: {0}\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
       {"HTTP/1.1 400 Bad Request"},
       {},
       true},
      // A tunnel's authority is in its request line: no Host needed. The
      // probe goes through the tunnel to the origin.
      {"CONNECT without Host",
       "CONNECT {0} HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 200 Connection established", std::string(kProbeAnswer)},
       {"/probe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = testing::OnLoop(loop_, [this] { return std::make_unique<TestOrigin>(loop_.io()); });
    testing::BlockingClient client(proxy_port_);
    client.Send(fmt::format(fmt::runtime(c.request), origin->Address()) + std::string(kProbe));
    std::string answer = client.ReadAll();
    EXPECT_EQ(StatusLines(answer), c.answers) << answer;
    EXPECT_EQ(testing::OnLoop(loop_, [&origin] { return origin->Targets(); }), c.origin_saw);
    if (c.origin_connection_closed) {
      EXPECT_TRUE(testing::CompletesOnLoop(loop_, origin->WaitForClosedConnections(1), std::chrono::seconds(10)));
      EXPECT_EQ(testing::OnLoop(loop_, [&origin] { return origin->Connections(); }), 1u);
    }
  }
}

}  // namespace
}  // namespace corvane::httpproxy
