#include "peers/dnsdist.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "peers/peer.h"
#include "support/loopback.h"

namespace corvane::testing {

namespace {
std::string Config(uint16_t port, uint16_t http_port, uint16_t upstream_port, const std::string& check_name) {
  std::string config = "setLocal(\"127.0.0.1:" + std::to_string(port) + "\")\n";
  config += "addDOHLocal(\"127.0.0.1:" + std::to_string(http_port) + "\", nil, nil, \"/dns-query\")\n";
  // The health check asks for a name the upstream knows: the default one
  // would need the Internet, and a server found down gets no queries.
  config += "newServer({address=\"127.0.0.1:" + std::to_string(upstream_port) + "\", checkName=\"" + check_name +
            "\"})\n";
  // Nothing leaves the machine: no security polling.
  config += "setSecurityPollSuffix(\"\")\n";
  return config;
}
}  // namespace

Dnsdist::Dnsdist(uint16_t upstream_port, const std::string& check_name)
    : port_(ClosedPort()), http_port_(ClosedPort()) {
  char directory[] = "/tmp/corvane-dnsdist-XXXXXX";
  directory_ = ::mkdtemp(directory);
  std::string config = directory_ + "/dnsdist.conf";
  std::ofstream(config) << Config(port_, http_port_, upstream_port, check_name);
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kDnsdistPath, "--supervised", "--disable-syslog", "-C", config});
  ready_ = WaitForListener(port_) && WaitForListener(http_port_);
}

Dnsdist::~Dnsdist() {
  Output();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string Dnsdist::Output() {
  process_->Signal(SIGTERM);
  auto outcome = process_->Wait(std::chrono::seconds(5));
  return outcome.out + outcome.err;
}

}  // namespace corvane::testing
