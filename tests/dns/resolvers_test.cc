// The UDP, TCP and HTTPS resolvers against unbound serving a local zone on
// loopback, and what they dial.
#include "dns/resolvers.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "dns/errors.h"
#include "dns/https_resolver.h"
#include "dns/resolve_ip.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "peers/unbound.h"
#include "support/run_task.h"
#include "support/temp_file.h"
#include "support/trusted_test_ca.h"
#include "transport/adaptors.h"
#include "transport/direct/tcp.h"
#include "transport/direct/udp.h"

namespace corvane::dns {
namespace {

using corvane::testing::RunTask;
using namespace std::chrono_literals;

std::vector<std::string> Texts(const std::vector<boost::asio::ip::address>& ips) {
  std::vector<std::string> texts;
  for (const auto& ip : ips) texts.push_back(ip.to_string());
  return texts;
}

// One unbound process and one set of certificates serve the whole suite. Each test has its own
// io_context, so no pending work passes from one test to the next.
class UnboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ =
        new corvane::testing::TestCertificates(corvane::testing::TrustedTestCA().Issue("DNS:dns.test,IP:127.0.0.1"));
    unbound_ = new corvane::testing::Unbound(*certificates_);
  }
  static void TearDownTestSuite() {
    // The server goes first, so the certificates it was made from outlive it.
    delete unbound_;
    delete certificates_;
  }
  void SetUp() override {
    CORVANE_REQUIRE_PEER(corvane::testing::kUnboundPath);
    // This runs before each test, so a server that did not start fails every one of them here,
    // with its output, instead of in a query that times out.
    ASSERT_TRUE(unbound_->Ready()) << unbound_->Output();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(unbound_->Port()); }

  Result<MessagePtr> Query(const Resolver& resolver, const std::string& name, uint16_t type) {
    // The timeout bounds a query that gets no answer. `cancel` is called only after RunTask has
    // returned, so it cannot change the reply.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto reply = RunTask(io_, resolver.Query(ctx, *NewQuestion(name, type)));
    cancel();
    return reply;
  }

  Result<std::vector<std::string>> Resolve(const Resolver& resolver, const std::string& name, uint16_t type) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto ips = RunTask(io_, resolveIP(ctx, resolver, type, name));
    cancel();
    // The error is passed on as it is, so tests can compare the text resolveIP gave it.
    if (!ips) return Fail(ips.error());
    return Texts(*ips);
  }

  static inline corvane::testing::TestCertificates* certificates_ = nullptr;
  static inline corvane::testing::Unbound* unbound_ = nullptr;
  asio::io_context io_;
};

TEST_F(UnboundTest, UDPAnswersAndLeavesTruncationToTheCaller) {
  // A truncated reply counts as a success: the resolver neither fails nor asks again over TCP, and
  // the caller has to look at the flag. Fewer records than the zone holds confirm that the reply
  // was really cut.
  auto udp = NewUDPResolver(std::make_shared<transport::UDPDialer>(), Address());
  auto www = Query(*udp, "www.test", kTypeA);
  ASSERT_TRUE(www) << www.error().Message();
  EXPECT_FALSE((*www)->Header.Truncated);
  auto big = Query(*udp, "big.test", kTypeA);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_TRUE((*big)->Header.Truncated);
  EXPECT_LT((*big)->Answers.size(), static_cast<size_t>(corvane::testing::Unbound::kBigRecords));
}

TEST_F(UnboundTest, TCPCarriesWhatUDPCannot) {
  // The same name as in the UDP test, now with every record and the flag clear, which shows that
  // the cut came from the transport and not from the zone.
  auto tcp = NewTCPResolver(std::make_shared<transport::TCPDialer>(), Address());
  auto big = Query(*tcp, "big.test", kTypeA);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_FALSE((*big)->Header.Truncated);
  EXPECT_EQ((*big)->Answers.size(), static_cast<size_t>(corvane::testing::Unbound::kBigRecords));
}

// Addresses of the type asked for; a response code other than success fails.
TEST_F(UnboundTest, ResolveIP) {
  const ResolverPtr resolvers[] = {
      NewUDPResolver(std::make_shared<transport::UDPDialer>(), Address()),
      NewTCPResolver(std::make_shared<transport::TCPDialer>(), Address()),
  };
  // Both transports have to give the same results. The second query shows that letter case and a
  // final dot make no difference. The last two differ in kind: v4.test exists without an AAAA
  // record and gives an empty list, while nosuch.test does not exist and is an error.
  for (const ResolverPtr& resolver : resolvers) {
    EXPECT_EQ(Resolve(*resolver, "www.test", kTypeA), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(Resolve(*resolver, "WWW.Test.", kTypeAAAA), std::vector<std::string>{"::1"});
    EXPECT_EQ(Resolve(*resolver, "v4.test", kTypeAAAA), std::vector<std::string>{});
    auto missing = Resolve(*resolver, "nosuch.test", kTypeA);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "got RCodeNameError (3)");
  }
}

// A resolver that never answers: the Context's deadline ends a UDP query as
// the connection's timeout, a cancellation as the cancellation.
TEST_F(UnboundTest, SilentResolverEndsWithTheContext) {
  // The socket is bound but does not answer. It has to stay open, as a datagram to a closed port
  // can come back as a refusal, which would end the query with another error than the timeout.
  auto silent = *RunTask(io_, transport::UDPListener("127.0.0.1:0").ListenPacket(Context::Background()));
  auto udp = NewUDPResolver(std::make_shared<transport::UDPDialer>(), silent->LocalAddr()->String());

  auto [timed, stop] = WithTimeout(Context::Background(), 200ms);
  auto expired = RunTask(io_, udp->Query(timed, *NewQuestion("www.test", kTypeA)));
  stop();
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), ErrReceive()));
  // The Context's deadline shows up as the connection's i/o timeout, under ErrReceive, and not as
  // an error of the Context.
  EXPECT_EQ(expired.error().Message(), "receive DNS message failed: read message failed: i/o timeout");

  // Cancelled once the request has arrived: nothing but the Context ends the wait.
  auto [cancelable, cancel] = WithCancel(Context::Background());
  silent->SetReadDeadline(Clock::now() + 10s);
  asio::co_spawn(
      io_,
      [&, cancel = cancel]() -> Task<void> {
        std::vector<uint8_t> request(2048);
        co_await silent->ReadFrom(request);
        cancel();
      },
      asio::detached);
  auto canceled = RunTask(io_, udp->Query(cancelable, *NewQuestion("www.test", kTypeA)));
  ASSERT_FALSE(canceled);
  // Whether the send had completed when the cancellation came is a race.
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled())) << canceled.error().Message();
}

// With no deadline of the caller's a query still ends: over UDP once its
// three copies went unanswered, over TCP when the reply stops after its
// length.
TEST(QueryLimitTest, QueriesWithoutADeadlineEndByThemselves) {
  asio::io_context io;
  auto silent = *RunTask(io, transport::UDPListener("127.0.0.1:0").ListenPacket(Context::Background()));
  asio::ip::tcp::acceptor stalling(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Declared outside the coroutine so that the connection stays open after the coroutine has
  // ended. If it were closed there, the client would see an end of stream and not run into its own
  // time limit.
  asio::ip::tcp::socket accepted(io);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto [ec] = co_await stalling.async_accept(accepted, kUseTuple);
        if (ec) co_return;
        std::array<char, 512> request;
        co_await accepted.async_read_some(asio::buffer(request), kUseTuple);
        // The length 0x0040 promises 64 bytes that never follow. The view is given its size
        // because the text starts with a zero byte, at which a plain C string would end.
        co_await asio::async_write(accepted, asio::buffer(std::string_view("\x00\x40", 2)), kUseTuple);
      },
      asio::detached);
  auto udp = NewUDPResolver(std::make_shared<transport::UDPDialer>(), silent->LocalAddr()->String());
  auto tcp = NewTCPResolver(std::make_shared<transport::TCPDialer>(),
                            "127.0.0.1:" + std::to_string(stalling.local_endpoint().port()));
  const Question question = *NewQuestion("www.test", kTypeA);
  using namespace asio::experimental::awaitable_operators;
  // `&&` runs both queries at the same time, so the test lasts as long as the slower one and not
  // as long as both together. It would cancel the other side only on an exception. Failures come
  // back as values here, so neither query cuts the other short.
  auto [overUDP, overTCP] = RunTask(
      io,
      [&]() -> Task<std::tuple<Result<MessagePtr>, Result<MessagePtr>>> {
        co_return co_await (udp->Query(Context::Background(), question) && tcp->Query(Context::Background(), question));
      }(),
      20s);

  ASSERT_FALSE(overUDP);
  EXPECT_TRUE(Is(overUDP.error(), ErrReceive()));
  EXPECT_EQ(overUDP.error().Message(), "receive DNS message failed: read message failed: i/o timeout");
  // The copies were left unread in the socket during the query and are counted now. The loop ends
  // when the read deadline passes and ReadFrom returns an error.
  size_t copies = 0;
  RunTask(io, [&]() -> Task<void> {
    // All sent before the query ended: the socket holds them.
    silent->SetReadDeadline(Clock::now() + 200ms);
    std::vector<uint8_t> buffer(2048);
    while (!(co_await silent->ReadFrom(buffer)).err) ++copies;
  }());
  EXPECT_EQ(copies, 3u);

  ASSERT_FALSE(overTCP);
  EXPECT_TRUE(Is(overTCP.error(), ErrReceive()));
  // The text says "read message failed", not "read message length failed": the two bytes of the
  // prefix arrived, and the wait for the body is what ran out.
  EXPECT_EQ(overTCP.error().Message(), "receive DNS message failed: read message failed: i/o timeout");
}

// DNS over HTTPS against nginx answering each path in a way no DNS server
// should: the status, the body and its size are checked.
TEST_F(UnboundTest, HTTPSAnswersThatAreNotDNS) {
  CORVANE_REQUIRE_PEER(corvane::testing::kNginxPath);
  // 70000 bytes are more than the 65535 a DNS message can have. The file is declared before nginx,
  // so it is removed only after the server that reads it is gone.
  corvane::testing::TempFile large(std::string(70000, 'x'));
  corvane::testing::Nginx::Site site;
  site.http2 = true;
  // The redirect in /large works because error_page repeats the request internally as a GET, which
  // a static file accepts, and `=200` replaces the status. The client thus sees a success whose
  // body is too long, and the size check is reached at all.
  site.directives =
      "location = /missing { return 404; }\n"
      "location = /empty { return 200 \"\"; }\n"
      // Static files answer POST with 405; this one answers it with the file.
      "location = /large { alias " +
      large.Path() + "; error_page 405 =200 $uri; }\n";
  corvane::testing::Nginx nginx(*certificates_, site);
  ASSERT_TRUE(nginx.Ready()) << nginx.Output();
  const std::string address = "127.0.0.1:" + std::to_string(nginx.Port());
  // The kinds follow how far the reply got. A wrong status or an oversized body is a failure to
  // receive, while the empty body is received in full and fails only when it is decoded.
  struct Case {
    const char* path;
    const Error& kind;
    std::string text;
  } cases[] = {
      {"/missing", ErrReceive(), "receive DNS message failed: got HTTP status 404"},
      {"/empty", ErrBadResponse(), "response message is invalid: failed to unpack DNS response: "},
      {"/large", ErrReceive(), "receive DNS message failed: failed to read response: body longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The address to dial is given apart from the URL, so dns.test does not have to resolve. It is
    // the name the certificate was issued for.
    auto https = NewHTTPSResolver(std::make_shared<transport::TCPDialer>(), address,
                                  "https://dns.test:" + std::to_string(nginx.Port()) + c.path);
    auto reply = Query(*https, "www.test", kTypeA);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(Is(reply.error(), c.kind));
    EXPECT_TRUE(reply.error().Message().starts_with(c.text)) << reply.error().Message();
  }
}

// Each resolver completes the address with its own default port and reports
// a failed dial as ErrDial.
TEST(ResolverDialTest, DefaultPortsAndDialFailures) {
  // Both dialers note the network and the completed address and then fail, so the test needs no
  // server. They hold the list by reference, which is why it is declared before them and outlives
  // every query.
  std::vector<std::string> dialed;
  auto packets = std::make_shared<transport::FuncPacketDialer>(
      [&](Context, std::string address) -> Task<Result<transport::ConnectionPtr>> {
        dialed.push_back("udp " + address);
        co_return Fail(Error::New("no route"));
      });
  auto streams = std::make_shared<transport::FuncStreamDialer>(
      [&](Context, std::string address) -> Task<Result<transport::StreamConnPtr>> {
        dialed.push_back("tcp " + address);
        co_return Fail(Error::New("no route"));
      });
  // The URL's port 8443 does not decide what is dialed: the HTTPS resolver's address has no port
  // and gets 443. The last row has a port of its own and keeps it.
  const ResolverPtr resolvers[] = {
      NewUDPResolver(packets, "192.0.2.1"),
      NewTCPResolver(streams, "192.0.2.1"),
      NewHTTPSResolver(streams, "192.0.2.1", "https://dns.test:8443/dns-query"),
      NewUDPResolver(packets, "[::1]:5353"),
  };
  asio::io_context io;
  for (const ResolverPtr& resolver : resolvers) {
    auto reply = RunTask(io, resolver->Query(Context::Background(), *NewQuestion("www.test", kTypeA)));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(Is(reply.error(), ErrDial())) << reply.error().Message();
  }
  // One entry for each query, in order, also shows that a failed dial is not tried again.
  EXPECT_EQ(dialed,
            (std::vector<std::string>{"udp 192.0.2.1:53", "tcp 192.0.2.1:53", "tcp 192.0.2.1:443", "udp [::1]:5353"}));
}

}  // namespace
}  // namespace corvane::dns
