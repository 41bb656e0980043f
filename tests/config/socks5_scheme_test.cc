#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/provider_container.h"
#include "support/memory_conn.h"
#include "support/run_task.h"
#include "transport/adaptors.h"

namespace corvane::config {
namespace {

using namespace std::string_literals;
using transport::StreamConnPtr;

// The default registry over a direct dialer that hands out in-memory servers
// granting every request, recording where each was dialed.
class SOCKS5SchemeTest : public ::testing::Test {
 protected:
  SOCKS5SchemeTest() : container_(NewDefaultProviders()) {
    container_->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
        [this](Context, std::string address) -> Task<Result<StreamConnPtr>> {
          dialed_.push_back(address);
          servers_.push_back(std::make_shared<testing::MemoryConn>(
              io_.get_executor(), "\x05\x02\x01\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s, 64));
          co_return servers_.back();
        });
  }

  Result<transport::StreamDialerPtr> Build(const std::string& text) {
    return container_->NewStreamDialer(Context::Background(), text);
  }

  asio::io_context io_;
  ProviderContainerPtr container_;
  std::vector<std::string> dialed_;
  std::vector<std::shared_ptr<testing::MemoryConn>> servers_;
};

// The server is dialed through the base at its address as written; the user
// name and password are percent-decoded and sent as bytes.
TEST_F(SOCKS5SchemeTest, DialsTheServerWithItsCredentials) {
  struct Case {
    const char* text;
    const char* dialed;
    std::string greeting;
  } cases[] = {
      {"socks5://127.0.0.1:1080", "127.0.0.1:1080", "\x05\x01\x00"s},
      {"SOCKS5://[::1]:1080/path?query#fragment", "[::1]:1080", "\x05\x01\x00"s},
      {"socks5://proxy.example", "proxy.example", "\x05\x01\x00"s},
      {"socks5://us%40er:p%3Ass%20w@proxy.example:1080", "proxy.example:1080", "\x05\x01\x02\x01\x05us@er\x06p:ss w"s},
      {"socks5://user:pa@ss@proxy.example:1080", "proxy.example:1080", "\x05\x01\x02\x01\x04user\x05pa@ss"s},
      {"override:port=1081|socks5://u:p@127.0.0.1:1080", "127.0.0.1:1081", "\x05\x01\x02\x01\x01u\x01p"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dialer = Build(c.text);
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    dialed_.clear();
    auto conn = testing::RunTask(io_, (*dialer)->DialStream(Context::Background(), "example.com:443"));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ(dialed_, std::vector<std::string>{c.dialed});
    EXPECT_EQ(servers_.back()->Written(), c.greeting + "\x05\x01\x00\x03\x0b"s + "example.com\x01\xbb"s);
  }
}

// The base is built first; bad credentials fail the build without showing
// what was written.
TEST_F(SOCKS5SchemeTest, BuildErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"socks5://user@h:1080", "password must be at least 1 byte"},
      {"socks5://user:@h:1080", "password must be at least 1 byte"},
      {"socks5://:hunter2hunter2@h:1080", "username must be at least 1 byte"},
      {"socks5://" + std::string(256, 'u') + ":pw@h:1080", "username exceeds 255 bytes"},
      {"socks5://user:" + std::string(256, 'p') + "@h:1080", "password exceeds 255 bytes"},
      {"nosuch:|socks5://user:hunter2hunter2@h:1080", "config type 'nosuch' is not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto dialer = Build(c.text);
    ASSERT_FALSE(dialer.has_value());
    EXPECT_EQ(dialer.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace corvane::config
