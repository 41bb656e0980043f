// A name that resolves to this machine is refused with 403, through a tunnel
// and through forwarding, whether the proxy's own chain or a "Transport"
// header resolved it; other failures keep their own answers.
#include <gtest/gtest.h>

#include <string>

#include "httpproxy/proxy_fixture.h"
#include "transport/adaptors.h"
#include "transport/lookup/this_machine.h"

namespace corvane::httpproxy {
namespace {

using testing::BlockingClient;

// A chain that resolves every name below "rebind.test" to this machine and
// finds no other host.
std::shared_ptr<transport::FuncStreamDialer> RebindingChain() {
  return std::make_shared<transport::FuncStreamDialer>(
      [](Context, std::string address) -> Task<Result<transport::StreamConnPtr>> {
        if (address.starts_with("rebind.test:")) {
          co_return Fail(Errorf("lookup {}: {}", address, transport::ErrResolvesToThisMachine()));
        }
        co_return Fail(Error::New("no such host"));
      });
}

class RefusalTest : public ProxyFixture {
 protected:
  RefusalTest() : ProxyFixture(RebindingChain()) { loop_.Start(); }
};

TEST_F(RefusalTest, NamesThatResolveHereAreForbidden) {
  const std::string refusal = "host name resolves to a loopback or unspecified address";
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"CONNECT rebind.test:80 HTTP/1.1\r\nHost: rebind.test:80\r\n", "HTTP/1.1 403 Forbidden",
       "Refused to connect to rebind.test:80: " + refusal},
      {"CONNECT rebind.test:80 HTTP/1.1\r\nHost: rebind.test:80\r\nTransport: override:\r\n", "HTTP/1.1 403 Forbidden",
       "Refused to connect to rebind.test:80: " + refusal},
      {"GET http://rebind.test:80/page HTTP/1.1\r\nHost: rebind.test:80\r\n", "HTTP/1.1 403 Forbidden",
       "Refused to fetch destination: " + refusal},
      {"CONNECT other.test:80 HTTP/1.1\r\nHost: other.test:80\r\n", "HTTP/1.1 503 Service Unavailable",
       "Failed to connect to other.test:80: base dial failed"},
      {"GET http://other.test:80/page HTTP/1.1\r\nHost: other.test:80\r\n", "HTTP/1.1 503 Service Unavailable",
       "Failed to fetch destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    BlockingClient client(proxy_port_);
    client.Send(c.request + "Connection: close\r\n\r\n");
    std::string answer = client.ReadAll();
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body + "\n")) << answer;
  }
}

}  // namespace
}  // namespace corvane::httpproxy
