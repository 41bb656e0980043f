#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/provider_container.h"
#include "support/memory_conn.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/packet_listener_dialer.h"
#include "transport/socks5/client.h"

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
          servers_.push_back(std::make_shared<testing::MemoryConn>(io_.get_executor(), reply_, 64));
          co_return servers_.back();
        });
    container_->PacketDialers.BaseInstance = std::make_shared<transport::FuncPacketDialer>(
        [this](Context, std::string address) -> Task<Result<transport::ConnectionPtr>> {
          packet_dialed_.push_back(address);
          co_return Fail(Error::New("no relay in this test"));
        });
  }

  Result<transport::StreamDialerPtr> Build(const std::string& text) {
    return container_->NewStreamDialer(Context::Background(), text);
  }

  asio::io_context io_;
  ProviderContainerPtr container_;
  // Granted, bound to 0.0.0.0:0.
  std::string reply_ = "\x05\x02\x01\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
  std::vector<std::string> dialed_;
  std::vector<std::string> packet_dialed_;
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

// On the packet side the association is asked for over the stream base and
// the relay the server names is dialed through the packet base.
TEST_F(SOCKS5SchemeTest, PacketSideUsesBothBases) {
  reply_ = "\x05\x02\x01\x00\x05\x00\x00\x01\xc0\x00\x02\x07\x13\x88"s;  // relay 192.0.2.7:5000
  const std::string text = "socks5://u:p@proxy.example:1080";
  auto dialer = container_->NewPacketDialer(Context::Background(), text);
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  auto listener = container_->NewPacketListener(Context::Background(), text);
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  auto* wrapped = dynamic_cast<const transport::PacketListenerDialer*>(dialer->get());
  ASSERT_NE(wrapped, nullptr);
  EXPECT_NE(dynamic_cast<const socks5::Client*>(wrapped->Listener.get()), nullptr);

  auto dialed = testing::RunTask(io_, (*dialer)->DialPacket(Context::Background(), "192.0.2.53:53"));
  auto listened = testing::RunTask(io_, (*listener)->ListenPacket(Context::Background()));
  ASSERT_FALSE(dialed.has_value());
  ASSERT_FALSE(listened.has_value());
  EXPECT_EQ(listened.error().Message(), "could not connect to packet endpoint: no relay in this test");
  EXPECT_EQ(dialed.error().Message(), "could not create PacketConn: " + listened.error().Message());
  EXPECT_EQ(dialed_, (std::vector<std::string>{"proxy.example:1080", "proxy.example:1080"}));
  EXPECT_EQ(packet_dialed_, (std::vector<std::string>{"192.0.2.7:5000", "192.0.2.7:5000"}));
  for (const auto& server : servers_) {
    EXPECT_EQ(server->Written(), "\x05\x01\x02\x01\x01u\x01p\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s);
  }
}

// The stream base, the credentials and then the packet base are built, in
// that order, and the first fault is the one reported.
TEST_F(SOCKS5SchemeTest, PacketBuildErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"socks5://user@h:1080", "password must be at least 1 byte"},
      // split makes streams only: there is no packet base to build on.
      {"split:1|socks5://user:pw@h:1080", "config type 'split' is not registered"},
      {"split:1|socks5://user@h:1080", "password must be at least 1 byte"},
      {"nosuch:|socks5://h:1080", "config type 'nosuch' is not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dialer = container_->NewPacketDialer(Context::Background(), c.text);
    ASSERT_FALSE(dialer.has_value());
    EXPECT_EQ(dialer.error().Message(), c.want);
    auto listener = container_->NewPacketListener(Context::Background(), c.text);
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace corvane::config
