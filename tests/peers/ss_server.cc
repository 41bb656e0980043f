#include "peers/ss_server.h"

#include <signal.h>

#include "peers/peer.h"
#include "support/loopback.h"

namespace corvane::testing {

SsServer::SsServer(std::string cipher, std::string password) : port_(ClosedPort()) {
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      kSsServerPath, "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", password, "-m", cipher, "-t", "60"});
  ready_ = WaitForListener(port_);
}

std::string SsServer::Output() {
  process_->Signal(SIGTERM);
  auto outcome = process_->Wait(std::chrono::seconds(5));
  return outcome.out + outcome.err;
}

}  // namespace corvane::testing
