/*
 * Runs websockify as a child process forwarding to the target port; destruction goes through
 * Output(), which ends it.
 */
#include "peers/websockify.h"

#include <signal.h>

#include "peers/peer.h"
#include "support/loopback.h"

namespace corvane::testing {

Websockify::Websockify(uint16_t target_port) : port_(ClosedPort()) {
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      kWebsockifyPath, "127.0.0.1:" + std::to_string(port_), "127.0.0.1:" + std::to_string(target_port)});
  ready_ = WaitForListener(port_);
}

Websockify::~Websockify() { Output(); }

std::string Websockify::Output() {
  process_->Signal(SIGTERM);
  // The wait is bounded at five seconds, and both output streams are joined, standard output
  // first.
  auto outcome = process_->Wait(std::chrono::seconds(5));
  return outcome.out + outcome.err;
}

}  // namespace corvane::testing
