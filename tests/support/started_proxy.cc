/*
 * Starts the helper as a child process and decides from its first two output lines whether it is
 * serving. The constructor picks a port, builds the command line and reads the announcement; a
 * failed announcement leaves ready_ false instead of throwing, so tests check it themselves.
 */
#include "support/started_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <stdexcept>

#include "support/loopback.h"

#if !defined(CORVANE_HELPER_PATH) && !defined(CORVANE_WINE_PATH)
#error "CORVANE_HELPER_PATH must name the built corvane-helper, or CORVANE_WINE_PATH the wine that runs its Windows build"
#endif

namespace corvane::testing {

#if defined(CORVANE_WINE_PATH)
// The Windows build is named at run time, by whoever built it.
std::vector<std::string> HelperCommand() {
  const char* exe = std::getenv("CORVANE_WINDOWS_HELPER");
  if (exe == nullptr || *exe == '\0') {
    throw std::runtime_error("CORVANE_WINDOWS_HELPER must name the corvane-helper.exe to test");
  }
  return {CORVANE_WINE_PATH, exe};
}
#else
std::vector<std::string> HelperCommand() { return {CORVANE_HELPER_PATH}; }
#endif

StartedProxy::StartedProxy(const std::string& access_key, std::vector<std::string> extra,
                           std::vector<std::string> launcher)
    : port_(ClosedPort()) {
  std::string listen = "127.0.0.1:" + std::to_string(port_);
  std::vector<std::string> argv = std::move(launcher);
  std::vector<std::string> helper = HelperCommand();
  argv.insert(argv.end(), helper.begin(), helper.end());
  // The order matters: launcher, then helper and its fixed arguments, then `extra`, so the
  // launcher receives the whole helper command as its own arguments.
  argv.insert(argv.end(), {"start", "-access-key", access_key, "-listen", listen});
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<ChildProcess>(argv);
  // ReadLine's nullopt compares unequal to a string, so a timeout or early exit gives false, and
  // the second line is not awaited if the first is wrong.
  ready_ = process_->ReadLine(std::chrono::seconds(20)) == "PROXY_READY" &&
           process_->ReadLine(std::chrono::seconds(5)) == listen;
}

void ExpectExitWhenParentKilled(ChildProcess& parent, StartedProxy& proxy) {
  parent.Signal(SIGKILL);
  // Reaps the killed parent, which would otherwise linger as a zombie.
  parent.Wait(std::chrono::seconds(5));
  // One parent check every 2 s; allow a generous margin on a loaded machine.
  ProcessOutcome outcome = proxy.Process().Wait(std::chrono::seconds(10));
  EXPECT_FALSE(outcome.timed_out);
  // exit_status stays -1 if a signal ended the proxy, so 0 means it exited on its own.
  EXPECT_EQ(outcome.exit_status, 0);
}

}  // namespace corvane::testing
