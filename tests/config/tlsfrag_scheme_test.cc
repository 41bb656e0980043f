#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/provider_container.h"
#include "core/fake_io.h"
#include "support/recording_conn.h"
#include "support/run_task.h"
#include "support/tls_records.h"
#include "transport/adaptors.h"

namespace corvane::config {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::Payload;
using corvane::testing::Record;
using corvane::testing::RecordingConn;
using transport::StreamConnPtr;

// The default registry over a direct dialer that hands out recording
// connections, so the chain's bytes can be checked without any network.
class TLSFragSchemeTest : public ::testing::Test {
 protected:
  TLSFragSchemeTest() : container_(NewDefaultProviders()) {
    container_->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
        [this](Context, std::string address) -> Task<Result<StreamConnPtr>> {
          dialed_.push_back(address);
          conn_ = std::make_shared<RecordingConn>();
          co_return conn_;
        });
  }

  asio::io_context io_;
  ProviderContainerPtr container_;
  std::vector<std::string> dialed_;
  std::shared_ptr<RecordingConn> conn_;
};

TEST_F(TLSFragSchemeTest, SplitsTheFirstRecordOfEachConnection) {
  const std::string payload = Payload(512);
  struct Case {
    const char* text;
    size_t first;  // payload bytes in the first record
    const char* dialed;
  } cases[] = {
      {"tlsfrag:1", 1, "example.com:443"},
      {"tlsfrag:-1", 511, "example.com:443"},
      {"tlsfrag:+7", 7, "example.com:443"},
      {"TLSFRAG:300", 300, "example.com:443"},
      {"override:host=relay.example|tlsfrag:5", 5, "relay.example:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dialer = container_->NewStreamDialer(Context::Background(), c.text);
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    dialed_.clear();
    auto conn = testing::RunTask(io_, (*dialer)->DialStream(Context::Background(), "example.com:443"));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ(dialed_, std::vector<std::string>{c.dialed});
    std::string hello = Record(0x0303, payload);
    testing::RunTask(io_, (*conn)->Write(AsBytes(hello)));
    EXPECT_EQ(conn_->writes, (std::vector<std::string>{Record(0x0303, payload.substr(0, c.first)),
                                                       Record(0x0303, payload.substr(c.first))}));
  }
}

TEST_F(TLSFragSchemeTest, ZeroIsTheBaseItself) {
  auto dialer = container_->NewStreamDialer(Context::Background(), "tlsfrag:0");
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  EXPECT_EQ(*dialer, container_->StreamDialers.BaseInstance);
}

// The base is built before the option is read, so an inner fault is the one
// reported; the scheme is not a packet transport.
TEST_F(TLSFragSchemeTest, BuildErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"tlsfrag:abc", "invalid tlsfrag option: abc. It should be in tlsfrag:<number> format"},
      {"tlsfrag:", "invalid tlsfrag option: . It should be in tlsfrag:<number> format"},
      {"tlsfrag:1.5", "invalid tlsfrag option: 1.5. It should be in tlsfrag:<number> format"},
      {"tlsfrag:%31", "invalid tlsfrag option: %31. It should be in tlsfrag:<number> format"},
      {"tlsfrag:99999999999999999999",
       "invalid tlsfrag option: 99999999999999999999. It should be in tlsfrag:<number> format"},
      {"tlsfrag://5", "invalid tlsfrag option: . It should be in tlsfrag:<number> format"},
      {"nosuch:1|tlsfrag:x", "config type 'nosuch' is not registered"},
      {"tlsfrag:x|override:colour=red", "invalid tlsfrag option: x. It should be in tlsfrag:<number> format"},
  };
  for (const auto& c : cases) {
    auto dialer = container_->NewStreamDialer(Context::Background(), c.text);
    ASSERT_FALSE(dialer.has_value()) << c.text;
    EXPECT_EQ(dialer.error().Message(), c.message) << c.text;
  }
  auto packet = container_->NewPacketDialer(Context::Background(), "tlsfrag:1");
  ASSERT_FALSE(packet.has_value());
  EXPECT_EQ(packet.error().Message(), "config type 'tlsfrag' is not registered");
}

}  // namespace
}  // namespace corvane::config
