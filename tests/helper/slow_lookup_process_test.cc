// Runs corvane-helper with a resolver that never answers for hosts under
// ".slow": a lookup nobody waits for any more must neither hold up other
// lookups nor keep the process from exiting.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "support/loopback.h"
#include "support/process.h"
#include "support/tunnel_origin.h"

#ifndef SLOW_LOOKUP_PATH
#error "SLOW_LOOKUP_PATH must name the preloadable slow resolver"
#endif

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Well below the 30 s a slow lookup blocks for.
constexpr auto kExitLimit = 10s;

// The helper with the slow resolver preloaded, ahead of any sanitizer runtime.
std::vector<std::string> SlowResolverHelper(std::vector<std::string> args) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> argv{"/usr/bin/env", "LD_PRELOAD=" SLOW_LOOKUP_PATH,
                                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0",
                                CORVANE_HELPER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(SlowLookupProcessTest, CommandsExitWhenTheirTimeIsUp) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
    std::string err_prefix;
  } cases[] = {
      {"validate", {"validate", "-timeout", "500ms", "-access-key", "override:host=validate.slow"}, "", "INVALID:"},
      {"status", {"status", "-listen", "status.slow:1088"}, "NOT_RUNNING\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessOutcome outcome = RunProcess(SlowResolverHelper(c.args), kExitLimit);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_TRUE(outcome.err.starts_with(c.err_prefix)) << outcome.err;
  }
}

TEST(SlowLookupProcessTest, StartServesOtherLookupsAndExitsOnASignal) {
  LoopThread loop;
  TunnelOrigin echo(loop.io(), TunnelOrigin::Mode::kEcho);
  loop.Start();
  std::string listen = "127.0.0.1:" + std::to_string(ClosedPort());
  ChildProcess proxy(SlowResolverHelper({"start", "-access-key", "override:", "-listen", listen}));
  ASSERT_EQ(proxy.ReadLine(20s), "PROXY_READY");
  ASSERT_EQ(proxy.ReadLine(5s), listen);
  uint16_t port = static_cast<uint16_t>(std::stoi(listen.substr(listen.find(':') + 1)));
  {
    BlockingClient stuck_a(port), stuck_b(port);
    stuck_a.Send("CONNECT a.slow:443 HTTP/1.1\r\nHost: a.slow:443\r\n\r\n");
    stuck_b.Send("CONNECT b.slow:443 HTTP/1.1\r\nHost: b.slow:443\r\n\r\n");
    // A name the system resolver answers, looked up while those two hang.
    BlockingClient client(port);
    client.Send(fmt::format("CONNECT localhost:{0} HTTP/1.1\r\nHost: localhost:{0}\r\n\r\n", echo.Port()));
    constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
    client.Send("ping");
    EXPECT_EQ(client.ReadExactly(4), "ping");
  }
  proxy.Signal(SIGTERM);
  ProcessOutcome outcome = proxy.Wait(kExitLimit);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 0);
}

}  // namespace
}  // namespace corvane::testing
