/*
 * Tests the override scheme, which replaces the host, the port or both in a destination before
 * handing it to the dialer beneath. The fixture's bases write down the address with a stream or
 * packet prefix and then fail, so the recorded text is the rewritten destination. DialStream()
 * folds three outcomes into one string: a build error, a dial that stopped before the base, or the
 * recorded address. The remaining tests look at how errors are wrapped and which of two faults is
 * reported.
 */
#include <gtest/gtest.h>

#include "config/provider_container.h"
#include "support/run_task.h"
#include "transport/adaptors.h"

namespace corvane::config {
namespace {

using transport::ConnectionPtr;
using transport::StreamConnPtr;

// A container whose direct dialers only record the address they were asked
// for, so the rewrite can be checked without any network.
class OverrideTest : public ::testing::Test {
 protected:
  OverrideTest() : container_(NewDefaultProviders()) {
    container_->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
        [this](Context, std::string address) -> Task<Result<StreamConnPtr>> {
          dialed_.push_back("stream " + address);
          co_return Fail(Error::New("recorded"));
        });
    container_->PacketDialers.BaseInstance = std::make_shared<transport::FuncPacketDialer>(
        [this](Context, std::string address) -> Task<Result<ConnectionPtr>> {
          dialed_.push_back("packet " + address);
          co_return Fail(Error::New("recorded"));
        });
  }

  // The address the base was dialed with, or the dial's own error text.
  std::string DialStream(const std::string& key, const std::string& destination) {
    auto dialer = container_->NewStreamDialer(Context::Background(), key);
    if (!dialer) return "build: " + dialer.error().Message();
    // Cleared after the build and before the dial, so that an entry found below can only come from
    // this dial.
    dialed_.clear();
    auto conn = testing::RunTask(io_, (*dialer)->DialStream(Context::Background(), destination));
    // An empty list means that the rewrite failed before reaching the base, so the dial's own
    // error is the result. Otherwise the base's "recorded" error is expected and dropped.
    if (dialed_.empty()) return "dial: " + conn.error().Message();
    return dialed_.front();
  }

  asio::io_context io_;
  ProviderContainerPtr container_;
  std::vector<std::string> dialed_;
};

TEST_F(OverrideTest, RewritesStreamDestinations) {
  struct Case {
    const char* key;
    const char* destination;
    const char* expected;
  } cases[] = {
      {"override:host=other.example", "example.com:443", "stream other.example:443"},
      {"override:host=::1", "example.com:443", "stream [::1]:443"},
      {"override:port=8443", "[2001:db8::1]:443", "stream [2001:db8::1]:8443"},
      {"override:port=8443", "example.com:443", "stream example.com:8443"},
      {"override:host=127.0.0.1&port=9", "no-port-here", "stream 127.0.0.1:9"},
      {"override:HOST=a.example&Port=1", "x:2", "stream a.example:1"},
      {"override:host=&port=", "example.com:80", "stream example.com:80"},
      {"override", "example.com:80", "stream example.com:80"},
      {"override", "no-port-here", "dial: address is not valid host:port: address no-port-here: missing port in address"},
      {"override:port=1", "[::1", "dial: address is not valid host:port: address [::1: missing ']' in address"},
      {"override:host=a&host=b", "x:1", "build: host option must has one value, found 2"},
      {"override:colour=red", "x:1", "build: unsupported option colour"},
      {"override:port=1|override:host=b.example", "a.example:2", "stream b.example:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DialStream(c.key, c.destination), c.expected) << c.key << " " << c.destination;
  }
}

// The host given in the query is neither applied nor rejected: the dialer acts like a bare
// override and passes a.example:1 on unchanged.
TEST_F(OverrideTest, AuthorityAndQueryOptionsAreNotRead) {
  EXPECT_EQ(DialStream("override://x?host=b.example", "a.example:1"), "stream a.example:1");
}

TEST_F(OverrideTest, RewriteErrorWrapsSplitError) {
  auto dialer = container_->NewStreamDialer(Context::Background(), "override");
  ASSERT_TRUE(dialer.has_value());
  auto conn = testing::RunTask(io_, (*dialer)->DialStream(Context::Background(), "nope"));
  ASSERT_FALSE(conn.has_value());
  // Asserted before the list is indexed below. The outer message already contains the split
  // error's text, but callers can also reach that error by itself as the cause.
  ASSERT_EQ(conn.error().Causes().size(), 1u);
  EXPECT_EQ(conn.error().Causes()[0].Message(), "address nope: missing port in address");
}

TEST_F(OverrideTest, RewritesPacketDestinations) {
  auto dialer = container_->NewPacketDialer(Context::Background(), "override:port=53");
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  // The result is dropped because the base fails by design; only the recorded address matters.
  testing::RunTask(io_, (*dialer)->DialPacket(Context::Background(), "dns.example:5353"));
  // Comparing the whole list also shows that the base was dialed exactly once, and as a packet
  // dialer.
  EXPECT_EQ(dialed_, std::vector<std::string>{"packet dns.example:53"});
}

// Both parts are faulty. The part on the left is built first, so its error wins and bogus is not
// mentioned.
TEST_F(OverrideTest, InnerErrorReportedBeforeOuterOption) {
  auto dialer = container_->NewStreamDialer(Context::Background(), "nosuch:1|override:bogus=1");
  ASSERT_FALSE(dialer.has_value());
  EXPECT_EQ(dialer.error().Message(), "config type 'nosuch' is not registered");
}

}  // namespace
}  // namespace corvane::config
