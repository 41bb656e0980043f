#include "peers/ss_server.h"

#include <signal.h>

#include "peers/peer.h"
#include "support/loopback.h"

namespace corvane::testing {

SsServer::SsServer(std::string cipher, std::string password, std::vector<std::string> extra) : port_(ClosedPort()) {
  std::vector<std::string> argv{kSsServerPath, "-s", "127.0.0.1", "-p", std::to_string(port_)};
  argv.insert(argv.end(), {"-k", password, "-m", cipher, "-t", "60"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<ChildProcess>(argv);
  ready_ = WaitForListener(port_);
}

std::string SsServer::Output() {
  process_->Signal(SIGTERM);
  auto outcome = process_->Wait(std::chrono::seconds(5));
  return outcome.out + outcome.err;
}

}  // namespace corvane::testing
