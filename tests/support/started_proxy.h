#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace corvane::testing {

// How the program under test runs: its path, after the program that runs it
// where it is not native (wine, for the Windows build).
std::vector<std::string> HelperCommand();

// `corvane-helper start` on a free loopback port, ready once it announced
// itself on standard output. A `launcher` such as {"/usr/sbin/ip", "netns",
// "exec", NAME} runs it elsewhere.
class StartedProxy {
 public:
  explicit StartedProxy(const std::string& access_key, std::vector<std::string> extra = {},
                        std::vector<std::string> launcher = {});
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& Process() { return *process_; }

 private:
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// Kills `parent` and expects `proxy`, which watches it, to exit cleanly.
void ExpectExitWhenParentKilled(ChildProcess& parent, StartedProxy& proxy);

}  // namespace corvane::testing
