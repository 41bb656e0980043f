// Runs `corvane-helper start` as the parent application does: readiness on
// standard output, signals, the parent's exit, and failures before serving.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "support/tunnel_origin.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/started_proxy.h"
#include "support/tunnel_clients.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

TEST(StartProcessTest, ListenPortZeroIsPrintedAsGiven) {
  ChildProcess proxy({CORVANE_HELPER_PATH, "start", "-access-key", "override:", "-listen", "127.0.0.1:0"});
  EXPECT_EQ(proxy.ReadLine(20s), "PROXY_READY");
  // The second line repeats the argument, not the port the system picked, so a caller that passes
  // port 0 cannot learn the real port from it.
  EXPECT_EQ(proxy.ReadLine(5s), "127.0.0.1:0");
  proxy.Signal(SIGINT);
  ProcessOutcome outcome = proxy.Wait(10s);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

TEST(StartProcessTest, AddressInUseFailsBeforeReadiness) {
  LoopThread loop;
  // The constructor already binds and listens, so the port is taken before the helper starts.
  // Nothing has to be accepted, which is why the loop is not started here.
  tcp::acceptor taken(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  ProcessOutcome outcome = RunProcess({CORVANE_HELPER_PATH, "start", "-access-key", "override:", "-listen", listen}, 20s);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("error: could not listen on " + listen + " : ")) << outcome.err;
}

TEST(StartProcessTest, SignalDuringOpenTunnelExitsWithoutWaitingForIt) {
  LoopThread loop;
  TunnelOrigin echo(loop.io(), TunnelOrigin::Mode::kEcho);
  loop.Start();
  StartedProxy proxy("override:");
  ASSERT_TRUE(proxy.Ready());
  BlockingClient client(proxy.Port());
  client.Send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo.Port()));
  // The signal must meet a tunnel that is already open, so the reply to CONNECT is read in full
  // first.
  ASSERT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
  proxy.Process().Signal(SIGTERM);
  // Well inside the 5 s a request in progress would be given.
  ProcessOutcome outcome = proxy.Process().Wait(3s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 0);
}

// Answers one request only when the test releases it. What the loop's
// coroutine uses is shared with it, so the origin may go before the loop does.
class HeldOrigin {
 public:
  explicit HeldOrigin(asio::io_context& io) : state_(std::make_shared<State>(io)) {
    // Serve gets its own reference to the state, so the detached coroutine does not depend on this
    // object's lifetime.
    asio::co_spawn(io, Serve(state_), asio::detached);
  }
  ~HeldOrigin() {
    // Posted because the loop may be running on another thread, and neither the acceptor nor the
    // timer may be used from two threads at once. The handler's copy of the pointer keeps the
    // state alive until it has run. Closing ends a pending accept; cancelling ends a pending wait
    // for the release.
    asio::post(state_->acceptor.get_executor(), [state = state_] {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
      state->release.cancel();
    });
  }
  uint16_t Port() const { return state_->port; }
  // Call this once only: a promise hands out a single future, and a second get_future throws.
  std::future<void> Arrived() { return state_->arrived.get_future(); }
  void Release() {
    // A cancel wakes only a wait that is already pending. Serve does not suspend between setting
    // `arrived` and starting its wait, so a cancel posted to the loop's thread after Arrived() is
    // ready runs once that wait has begun.
    asio::post(state_->acceptor.get_executor(), [state = state_] { state->release.cancel(); });
  }

 private:
  // The order of members matters: `port` is initialised from the acceptor, so the acceptor must be
  // declared first. The timer's expiry is the largest time point there is, so in practice its wait
  // ends only through cancel().
  struct State {
    explicit State(asio::io_context& io)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          port(acceptor.local_endpoint().port()),
          release(io, std::chrono::steady_clock::time_point::max()) {}
    tcp::acceptor acceptor;
    const uint16_t port;
    asio::steady_timer release;
    std::promise<void> arrived;
  };

  // The pointer is taken by value so that it lives in the coroutine's frame; a reference could
  // dangle once the caller has gone.
  static Task<void> Serve(std::shared_ptr<State> state) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    std::string request;
    char chunk[4096];
    // The whole request is searched after each read, so a blank line split between two reads is
    // still found.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
      if (read_ec) co_return;
      request.append(chunk, n);
    }
    state->arrived.set_value();
    co_await state->release.async_wait(kUseTuple);
    constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate";
    co_await asio::async_write(socket, asio::buffer(kAnswer), kUseTuple);
  }

  std::shared_ptr<State> state_;
};

TEST(StartProcessTest, SignalLetsAForwardedRequestFinish) {
  LoopThread loop;
  HeldOrigin origin(loop.io());
  // Taken before the loop starts, so the test holds the future before any request can arrive.
  auto arrived = origin.Arrived();
  loop.Start();
  StartedProxy proxy("override:");
  ASSERT_TRUE(proxy.Ready());
  ChildProcess curl({"/usr/bin/curl", "-sS", "-x", proxy.URL(),
                     fmt::format("http://127.0.0.1:{}/slow", origin.Port())});
  // Order matters from here: the arrival proves that the proxy has forwarded the request, the
  // signal then finds it unanswered, and only afterwards is the answer released. Releasing first
  // could let the request finish before the signal, and the test would prove nothing.
  ASSERT_EQ(arrived.wait_for(20s), std::future_status::ready);
  proxy.Process().Signal(SIGTERM);
  origin.Release();
  ProcessOutcome fetched = curl.Wait(20s);
  EXPECT_EQ(fetched.exit_status, 0) << fetched.err;
  EXPECT_EQ(fetched.out, "late");
  EXPECT_EQ(proxy.Process().Wait(10s).exit_status, 0);
}

TEST(StartProcessTest, ExitsWhenTheParentIsGone) {
  ChildProcess parent({"/bin/sleep", "60"});
  // A sleeping process plays the parent, so it can be killed without touching the test itself.
  StartedProxy proxy("override:", {"-parent-pid", std::to_string(parent.Pid())});
  ASSERT_TRUE(proxy.Ready());
  ExpectExitWhenParentKilled(parent, proxy);
}

TEST(StartProcessTest, KeepsRunningWhileTheParentLives) {
  ChildProcess live_parent({"/bin/sleep", "60"});
  StartedProxy watched("override:", {"-parent-pid", std::to_string(live_parent.Pid())});
  ASSERT_TRUE(watched.Ready());
  // A second proxy started later, whose parent is already gone: once it has
  // noticed, the first one has checked its own parent too.
  pid_t gone_pid;
  {
    ChildProcess gone_parent({"/bin/true"});
    gone_pid = gone_parent.Pid();
    // Waiting for the child to end makes its pid stale before the second proxy is told to watch
    // it.
    gone_parent.Wait(5s);
  }
  StartedProxy orphan("override:", {"-parent-pid", std::to_string(gone_pid)});
  ASSERT_TRUE(orphan.Ready());
  EXPECT_FALSE(orphan.Process().Wait(10s).timed_out);

  ProcessOutcome status = RunProcess({CORVANE_HELPER_PATH, "status", "-listen", "127.0.0.1:" + std::to_string(watched.Port())}, 10s);
  EXPECT_EQ(status.out, "RUNNING\n");

  // Shows that the first proxy really was watching its parent; without this, one that ignored
  // -parent-pid would pass the check above.
  ExpectExitWhenParentKilled(live_parent, watched);
}

TEST(StartProcessTest, AClientLeavingWhileTheDestinationSendsLeavesTheProxyUp) {
  LoopThread loop;
  TunnelOrigin flood(loop.io(), TunnelOrigin::Mode::kFlood);
  TunnelOrigin echo(loop.io(), TunnelOrigin::Mode::kEcho);
  loop.Start();
  StartedProxy proxy("override:");
  ASSERT_TRUE(proxy.Ready());
  {
    BlockingClient client(proxy.Port());
    client.Send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", flood.Port()));
    ASSERT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
    // Reading this much first makes sure the destination's data is flowing through the proxy when
    // the client leaves.
    ASSERT_EQ(client.ReadExactly(100000).size(), 100000u);
    client.CloseWrite();
  }
  // The origin has seen its connection end, so the proxy has already dealt with the lost client
  // when the next one connects.
  ASSERT_TRUE(flood.WaitForEnded(1, std::chrono::seconds(10)));

  BlockingClient client(proxy.Port());
  client.Send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo.Port()));
  ASSERT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
  client.Send("still here");
  EXPECT_EQ(client.ReadExactly(10), "still here");

  proxy.Process().Signal(SIGTERM);
  ProcessOutcome outcome = proxy.Process().Wait(10s);
  // A proxy killed by a signal, such as SIGPIPE from writing to a closed socket, would show up
  // here as a nonzero value.
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.err, "");
}

TEST(StartProcessTest, AnEmptyHostListensOnEveryLocalAddress) {
  std::string port = std::to_string(ClosedPort());
  ChildProcess proxy({CORVANE_HELPER_PATH, "start", "-access-key", "override:", "-listen", ":" + port});
  ASSERT_EQ(proxy.ReadLine(20s), "PROXY_READY");
  ASSERT_EQ(proxy.ReadLine(5s), ":" + port);
  // The same port is tried over IPv4 and IPv6; the IPv6 address needs brackets to keep its colons
  // apart from the port's.
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    ProcessOutcome status = RunProcess({CORVANE_HELPER_PATH, "status", "-listen", host + ":" + port}, 10s);
    EXPECT_EQ(status.out, "RUNNING\n") << host;
  }
}

}  // namespace
}  // namespace corvane::testing
