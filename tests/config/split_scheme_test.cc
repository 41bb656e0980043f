#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/provider_container.h"
#include "core/fake_io.h"
#include "support/recording_conn.h"
#include "support/run_task.h"
#include "transport/adaptors.h"

namespace corvane::config {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::RecordingConn;
using transport::StreamConnPtr;

using Sizes = std::vector<size_t>;

// The default registry over a direct dialer that hands out a recording
// connection, so the writes a chain makes can be seen without any network.
class SplitSchemeTest : public ::testing::Test {
 protected:
  SplitSchemeTest() : container_(NewDefaultProviders()) {
    container_->StreamDialers.BaseInstance =
        std::make_shared<transport::FuncStreamDialer>([this](Context, std::string) -> Task<Result<StreamConnPtr>> {
          base_ = std::make_shared<RecordingConn>();
          co_return base_;
        });
  }

  // The sizes of the writes that reach the network when `size` bytes are
  // written at once through the chain of `text`.
  Sizes WriteThrough(const std::string& text, size_t size) {
    auto dialer = container_->NewStreamDialer(Context::Background(), text);
    EXPECT_TRUE(dialer.has_value()) << dialer.error().Message();
    if (!dialer) return {};
    auto conn = testing::RunTask(io_, (*dialer)->DialStream(Context::Background(), "example.com:443"));
    EXPECT_TRUE(conn.has_value());
    if (!conn) return {};
    const std::string data(size, 'x');
    IoResult written = testing::RunTask(io_, (*conn)->Write(AsBytes(data)));
    EXPECT_FALSE(written.err) << written.err.Message();
    EXPECT_EQ(written.n, size);
    EXPECT_EQ(base_->Written(), data);
    return base_->WriteSizes();
  }

  asio::io_context io_;
  ProviderContainerPtr container_;
  std::shared_ptr<RecordingConn> base_;
};

// COUNT comes before the star and BYTES after it: "5*2" is five segments of
// 2 bytes. Entries not positive in both are accepted and split nothing.
TEST_F(SplitSchemeTest, ListGivesTheSplitPositions) {
  struct Case {
    const char* text;
    size_t size;
    Sizes want;
  } cases[] = {
      {"split:2", 517, {2, 515}},
      {"split:100,5*2", 120, {100, 2, 2, 2, 2, 2, 10}},
      {"split:3*1", 5, {1, 1, 1, 2}},
      {"split:0", 10, {10}},
      {"split:-3", 10, {10}},
      {"split:0*7", 10, {10}},
      {"split:0*5,-2,4", 10, {4, 6}},
      {"split:+2,-1*5,3*-1,3*0,1", 5, {2, 1, 2}},
      {"split: 1 ,  2*3 ,\u00a0007", 20, {1, 3, 3, 7, 6}},
      {"SPLIT:2", 3, {2, 1}},
      // The first part is nearest the network: the outer split's writes are
      // cut again by the inner one.
      {"split:2|split:3", 10, {2, 1, 7}},
      {"override:port=1|split:4", 6, {4, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteThrough(c.text, c.size), c.want) << c.text;
  }
}

// The first failing entry ends the build; a fault in an inner part is
// reported before anything of this one is read.
TEST_F(SplitSchemeTest, BuildErrors) {
  const std::string format = "split format must be a comma-separated list of '[$COUNT*]$BYTES' (e.g. '100,5*2'). Got ";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"split", "bytes is not a number: "},
      {"split:", "bytes is not a number: "},
      {"split:1,,2", "bytes is not a number: "},
      {"split:two", "bytes is not a number: two"},
      {"split:5 *2", "count is not a number: 5 "},
      {"split:5* 2", "bytes is not a number:  2"},
      {"split:*2", "count is not a number: "},
      {"split:2*", "bytes is not a number: "},
      {"split:x*y", "count is not a number: x"},
      {"split:1*2*3", format + "1*2*3"},
      {"split:4, 1*2*3 ,x", format + " 1*2*3 "},
      {"split:1,x,1*2*3", "bytes is not a number: x"},
      {"split:9223372036854775807,9223372036854775808", "bytes is not a number: 9223372036854775808"},
      {"split:9223372036854775808*1", "count is not a number: 9223372036854775808"},
      {"split:0x10", "bytes is not a number: 0x10"},
      {"split:1_000", "bytes is not a number: 1_000"},
      {"split:+-1", "bytes is not a number: +-1"},
      {"split:%32", "bytes is not a number: %32"},
      {"split://2", "bytes is not a number: "},
      {"nosuch:1|split:x", "config type 'nosuch' is not registered"},
      {"split:x|split:y", "bytes is not a number: x"},
  };
  for (const auto& c : cases) {
    auto dialer = container_->NewStreamDialer(Context::Background(), c.text);
    ASSERT_FALSE(dialer.has_value()) << c.text;
    EXPECT_EQ(dialer.error().Message(), c.message) << c.text;
    EXPECT_TRUE(dialer.error().Causes().empty()) << c.text;
  }
}

TEST_F(SplitSchemeTest, OnlyForStreams) {
  auto packet = container_->NewPacketDialer(Context::Background(), "split:2");
  ASSERT_FALSE(packet.has_value());
  EXPECT_EQ(packet.error().Message(), "config type 'split' is not registered");
  auto listener = container_->NewPacketListener(Context::Background(), "split:2");
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error().Message(), "config type 'split' is not registered");
}

}  // namespace
}  // namespace corvane::config
