// The Happy Eyeballs dialer over real TCP sockets. In a network namespace of
// the test's own, a name's IPv6 address is a black hole (a handshake there
// would wait minutes for an answer that never comes) and its IPv4 address is
// a listener on the loopback: the dial connects to the listener without
// waiting for the IPv6 attempt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "peers/peer.h"
#include "support/network_namespaces.h"
#include "support/run_task.h"
#include "transport/address/address.h"
#include "transport/direct/tcp.h"
#include "transport/happy_eyeballs/dialer.h"
#include "transport/happy_eyeballs/parallel_resolve.h"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;
using boost::asio::ip::tcp;
using corvane::testing::BlackHoleNamespace;
using corvane::testing::EnteredNamespace;
using corvane::testing::kLoopbackLimit;
using corvane::testing::RunTask;

// Dials over TCP and remembers every attempt: where, when, and how it ended.
class RecordingTCPDialer final : public StreamDialer {
 public:
  struct Attempt {
    std::string address;
    TimePoint started;
    bool returned = false;
    Error err;
  };

  explicit RecordingTCPDialer(std::deque<Attempt>& attempts) : attempts_(attempts) {}

  Task<Result<StreamConnPtr>> DialStream(Context ctx, std::string address) const override {
    Attempt& attempt = attempts_.emplace_back(Attempt{address, Clock::now(), false, Error()});
    Task<Result<StreamConnPtr>> dial = tcp_.DialStream(std::move(ctx), std::move(address));
    Result<StreamConnPtr> dialed = co_await std::move(dial);
    attempt.returned = true;
    if (!dialed) attempt.err = dialed.error();
    co_return dialed;
  }

 private:
  std::deque<Attempt>& attempts_;
  TCPDialer tcp_;
};

// A lookup that finds `ips` at once and notes when, if asked to.
Task<Result<std::vector<address>>> Find(std::vector<address> ips, TimePoint* found) {
  if (found != nullptr) *found = Clock::now();
  co_return ips;
}

TEST(HappyEyeballsOverTCPTest, ConnectsOverIPv4WithoutWaitingForABlackHoledIPv6Attempt) {
  if (::geteuid() != 0) {
    if (corvane::testing::RunningUnderCI()) FAIL() << "network namespaces need root, and CI runs as root";
    GTEST_SKIP() << "network namespaces need root; run as root to race against a black hole";
  }
  CORVANE_REQUIRE_PEER(corvane::testing::kIpPath);
  BlackHoleNamespace net;
  ASSERT_EQ(net.Failure(), "");
  // Every socket below is made by this thread, so inside the namespace.
  EnteredNamespace inside(net.Name());

  asio::io_context io;
  tcp::acceptor origin(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(origin.local_endpoint().port());
  std::deque<RecordingTCPDialer::Attempt> attempts;
  TimePoint ipv6Found;
  auto aaaa = [&](Context, std::string) {
    return Find({asio::ip::make_address(BlackHoleNamespace::kBlackHoleIP)}, &ipv6Found);
  };
  auto a = [](Context, std::string) { return Find({asio::ip::address_v4::loopback()}, nullptr); };
  HappyEyeballsStreamDialer dialer(std::make_shared<RecordingTCPDialer>(attempts),
                                   NewParallelHappyEyeballsResolveFunc({aaaa, a}));

  auto dialed = RunTask(io, dialer.DialStream(Context::Background(), "origin.test:" + port), kLoopbackLimit);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  StreamConnPtr conn = *dialed;
  bool ipv6StillDialing = !attempts.empty() && !attempts[0].returned;
  std::optional<tcp::socket> accepted;
  Error acceptErr = RunTask(
      io,
      [&]() -> Task<Error> {
        auto [ec, peer] = co_await origin.async_accept(kUseTuple);
        if (!ec) accepted.emplace(std::move(peer));
        co_return FromBoost(ec);
      }(),
      kLoopbackLimit);
  ASSERT_FALSE(acceptErr) << acceptErr.Message();

  // It is the origin's connection: the origin sees our end of it.
  EXPECT_EQ(MakeTCPAddr(accepted->remote_endpoint())->String(), conn->LocalAddr()->String());
  EXPECT_EQ(conn->RemoteAddr()->String(), "127.0.0.1:" + port);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].address, "[2001:db8:1::2]:" + port);
  EXPECT_EQ(attempts[1].address, "127.0.0.1:" + port);
  EXPECT_GE(attempts[1].started - ipv6Found, 250ms);
  EXPECT_TRUE(ipv6StillDialing);

  // The IPv6 attempt ends with the dial, called off rather than answered,
  // and nothing else is left running.
  conn->Close();
  accepted->close();
  origin.close();
  io.restart();
  io.run_for(kLoopbackLimit);
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(attempts[0].err.SameAs(ErrCanceled())) << attempts[0].err.Message();
}

TEST(HappyEyeballsOverTCPTest, WithoutABaseDialerAttemptsGoOverTCP) {
  asio::io_context io;
  tcp::acceptor origin(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = "127.0.0.1:" + std::to_string(origin.local_endpoint().port());
  HappyEyeballsStreamDialer dialer(nullptr, NewParallelHappyEyeballsResolveFunc({}));

  auto dialed = RunTask(io, dialer.DialStream(Context::Background(), address), kLoopbackLimit);

  ASSERT_TRUE(dialed) << dialed.error().Message();
  EXPECT_NE(dynamic_cast<TCPConn*>(dialed->get()), nullptr);
  EXPECT_EQ((*dialed)->RemoteAddr()->String(), address);
}

}  // namespace
}  // namespace corvane::transport
