/*
 * Checks the disorder scheme through the default providers, from config text to a dialed
 * connection. The first two tests stop at building: which error a bad number or base gives, and
 * that packet dialers don't know the scheme. The last one builds chains that are all valid and
 * dials a local listener, where a base of the wrong kind shows up only at the dial.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "config/provider_container.h"
#include "support/run_task.h"
#include "transport/disorder/stream_dialer.h"

namespace corvane::config {
namespace {

using boost::asio::ip::tcp;

// The number is read only after the base is built, so an inner fault is the
// one reported.
TEST(DisorderScheme, BuildErrors) {
  // The 20-digit number is too large for 64 bits, so it is out of range rather than bad syntax.
  // "-1" does parse and is refused afterwards by the check for negative values. In the last case
  // both numbers are bad, and the inner "x" is reported.
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"disorder:x", R"(disoder: could not parse splice position: parsing "x": invalid syntax)"},
      {"disorder:", R"(disoder: could not parse splice position: parsing "": invalid syntax)"},
      {"disorder:1.5", R"(disoder: could not parse splice position: parsing "1.5": invalid syntax)"},
      {"disorder:99999999999999999999",
       R"(disoder: could not parse splice position: parsing "99999999999999999999": value out of range)"},
      {"disorder:-1", "disorder argument must be >= 0, got -1"},
      {"unknown:|disorder:x", "config type 'unknown' is not registered"},
      {"disorder:x|disorder:-1", R"(disoder: could not parse splice position: parsing "x": invalid syntax)"},
  };
  auto providers = NewDefaultProviders();
  for (const Case& c : cases) {
    auto dialer = providers->NewStreamDialer(Context::Background(), c.text);
    ASSERT_FALSE(dialer.has_value()) << c.text;
    EXPECT_EQ(dialer.error().Message(), c.error) << c.text;
  }
}

TEST(DisorderScheme, StreamDialersOnly) {
  auto providers = NewDefaultProviders();
  // The argument 0 is valid for streams, so only the missing registration can make this fail.
  auto packet = providers->NewPacketDialer(Context::Background(), "disorder:0");
  ASSERT_FALSE(packet.has_value());
  EXPECT_EQ(packet.error().Message(), "config type 'disorder' is not registered");
}

// Built chains dial a loopback listener: over the direct dialer (also through
// an override, which hands the socket on untouched) the connection works; over
// another disorder part, which wraps its connection, every dial fails.
TEST(DisorderScheme, DialsThroughTheBase) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back below. The test never accepts:
  // the system completes connections to a listening socket by itself, so a dial can succeed
  // without it.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  const std::string listener = "127.0.0.1:" + port;
  struct Case {
    std::string text;
    std::string target;
    std::string error;
  };
  // "DISORDER:+1" shows that the scheme's case is ignored and a plus sign is allowed. The override
  // case dials port 1, so reaching the listener proves that the port was replaced.
  const Case cases[] = {
      {"disorder:0", listener, ""},
      {"DISORDER:+1", listener, ""},
      {"override:port=" + port + "|disorder:2", "127.0.0.1:1", ""},
      {"disorder:1|disorder:0", listener, "disorder strategy: expected base dialer to return TCPConn"},
  };
  auto providers = NewDefaultProviders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dialer = providers->NewStreamDialer(Context::Background(), c.text);
    // Building must succeed even for the chain whose dial fails, since the kind of connection is
    // known only after the base has dialed.
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    // The last part written is the outermost dialer, and in each case that is a disorder part.
    EXPECT_NE(std::dynamic_pointer_cast<const disorder::disorderDialer>(*dialer), nullptr);
    auto conn = testing::RunTask(io, (*dialer)->DialStream(Context::Background(), c.target));
    if (c.error.empty()) {
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::config
