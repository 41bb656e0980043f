#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/provider_container.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/shadowsocks/stream_dialer.h"

namespace corvane::config {
namespace {

using transport::StreamConnPtr;

// The default registry over a direct dialer that only records where it was
// asked to connect, so the chain can be checked without any network.
class ShadowsocksSchemeTest : public ::testing::Test {
 protected:
  ShadowsocksSchemeTest() : container_(NewDefaultProviders()) {
    container_->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
        [this](Context, std::string address) -> Task<Result<StreamConnPtr>> {
          dialed_.push_back(address);
          co_return Fail(Error::New("recorded"));
        });
  }

  std::shared_ptr<const shadowsocks::StreamDialer> Build(const std::string& key) {
    auto dialer = container_->NewStreamDialer(Context::Background(), key);
    EXPECT_TRUE(dialer.has_value()) << key << ": " << dialer.error().Message();
    if (!dialer) return nullptr;
    auto shadowsocks = std::dynamic_pointer_cast<const shadowsocks::StreamDialer>(*dialer);
    EXPECT_NE(shadowsocks, nullptr) << key;
    return shadowsocks;
  }

  asio::io_context io_;
  ProviderContainerPtr container_;
  std::vector<std::string> dialed_;
};

// The server is reached through the dialer of the part before, at the address
// as written; the base's error comes back unchanged.
TEST_F(ShadowsocksSchemeTest, DialsTheServerThroughTheBase) {
  struct Case {
    const char* key;
    const char* dialed;
  } cases[] = {
      {"ss://aes-256-gcm:pw@[::1]:8388", "[::1]:8388"},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNzdzByZA@127.0.0.1:8388/?x=1#My%20Server", "127.0.0.1:8388"},
      {"ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODg#Example1", "192.168.100.1:8888"},
      {"override:host=relay.example|ss://aes-256-gcm:pw@server.example:8388", "relay.example:8388"},
      {"SS://aes-256-gcm:pw@server.example:8388", "server.example:8388"},
  };
  for (const auto& c : cases) {
    auto dialer = Build(c.key);
    ASSERT_NE(dialer, nullptr) << c.key;
    EXPECT_EQ(dialer->SaltGenerator, nullptr) << c.key;
    dialed_.clear();
    auto conn = testing::RunTask(io_, dialer->DialStream(Context::Background(), "example.com:443"));
    ASSERT_FALSE(conn.has_value()) << c.key;
    EXPECT_EQ(conn.error().Message(), "recorded") << c.key;
    EXPECT_EQ(dialed_, std::vector<std::string>{c.dialed}) << c.key;
  }
}

TEST_F(ShadowsocksSchemeTest, PrefixSetsTheSaltGenerator) {
  auto dialer = Build("ss://chacha20-ietf-poly1305:pw@h:1?prefix=%16%03%01");
  ASSERT_NE(dialer, nullptr);
  ASSERT_NE(dialer->SaltGenerator, nullptr);
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> salt(32, 0xAA);
    ASSERT_FALSE(dialer->SaltGenerator->GetSalt(salt));
    EXPECT_EQ(std::vector<uint8_t>(salt.begin(), salt.begin() + 3), (std::vector<uint8_t>{0x16, 0x03, 0x01}));
  }
}

// The base is built before the key is read, so an inner fault is the one
// reported; the scheme's own errors pass through unchanged.
TEST_F(ShadowsocksSchemeTest, BuildErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"nosuch:1|ss://rc4-md5:pw@h:1", "config type 'nosuch' is not registered"},
      {"override:colour=red|ss://MTkyLjE2OC4xMDAuMTo4ODg4", "unsupported option colour"},
      {"ss://MTkyLjE2OC4xMDAuMTo4ODg4|override:port=1", "invalid user info"},
      {"ss://MTkyLjE2OC4xMDAuMTo4ODg4", "invalid user info"},
      {"ss", "host not specified"},
      {"ss://rc4-md5:s3cr3t@h:1",
       "failed to decode host string [ss://REDACTED]: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto dialer = container_->NewStreamDialer(Context::Background(), c.text);
    ASSERT_FALSE(dialer.has_value()) << c.text;
    EXPECT_EQ(dialer.error().Message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace corvane::config
