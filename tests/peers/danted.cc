/*
 * Writes a configuration into a fresh temporary directory, starts danted on a port picked
 * beforehand and waits for it to listen. Reading the log also stops the server, and the destructor
 * relies on that before it deletes the directory.
 */
#include "peers/danted.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "peers/peer.h"
#include "support/loopback.h"

namespace corvane::testing {

namespace {
std::string Config(uint16_t port) {
  std::string config = "logoutput: stderr\n";
  config += "internal: 127.0.0.1 port = " + std::to_string(port) + "\n";
  config += "external: 127.0.0.1\n";
  config += "socksmethod: none\nclientmethod: none\n";
  // As root it insists on knowing whom to run as.
  if (::geteuid() == 0) config += "user.privileged: root\nuser.unprivileged: nobody\n";
  config += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  // The client rule above admits connections; this one admits the requests made on them, and the
  // two reply commands let answers back in.
  config += "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate bindreply udpreply }\n";
  return config;
}
}  // namespace

Danted::Danted() : port_(ClosedPort()) {
  char directory[] = "/tmp/corvane-danted-XXXXXX";
  directory_ = ::mkdtemp(directory);
  std::string config = directory_ + "/danted.conf";
  std::ofstream(config) << Config(port_);
  // The pid file sits beside the configuration, so removing the directory clears both.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kDantedPath, "-f", config, "-p", directory_ + "/danted.pid", "-N", "1"});
  ready_ = WaitForListener(port_);
}

Danted::~Danted() {
  Output();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string Danted::Output() {
  // Asked politely, it takes its worker processes down with it.
  process_->Signal(SIGTERM);
  auto outcome = process_->Wait(std::chrono::seconds(5));
  // The configuration sends the log to standard error, so it follows anything on standard output.
  return outcome.out + outcome.err;
}

}  // namespace corvane::testing
