#include "support/started_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/loopback.h"

#ifndef CORVANE_HELPER_PATH
#error "CORVANE_HELPER_PATH must name the built corvane-helper"
#endif

namespace corvane::testing {

StartedProxy::StartedProxy(const std::string& access_key, std::vector<std::string> extra,
                           std::vector<std::string> launcher)
    : port_(ClosedPort()) {
  std::string listen = "127.0.0.1:" + std::to_string(port_);
  std::vector<std::string> argv = std::move(launcher);
  argv.insert(argv.end(), {CORVANE_HELPER_PATH, "start", "-access-key", access_key, "-listen", listen});
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<ChildProcess>(argv);
  ready_ = process_->ReadLine(std::chrono::seconds(20)) == "PROXY_READY" &&
           process_->ReadLine(std::chrono::seconds(5)) == listen;
}

void ExpectExitWhenParentKilled(ChildProcess& parent, StartedProxy& proxy) {
  parent.Signal(SIGKILL);
  parent.Wait(std::chrono::seconds(5));
  // One parent check every 2 s; allow a generous margin on a loaded machine.
  ProcessOutcome outcome = proxy.Process().Wait(std::chrono::seconds(10));
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 0);
}

}  // namespace corvane::testing
