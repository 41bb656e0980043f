/*
 * Runs `openssl s_server` as a child process for TLS tests. The constructor starts it and consumes
 * its output up to the line announcing that it accepts, so a test's own ReadLine calls begin after
 * that line. Output() sends SIGTERM and waits up to five seconds for the rest.
 */
#include "peers/openssl_server.h"

#include <signal.h>

#include <algorithm>

#include "support/loopback.h"

namespace corvane::testing {

OpenSSLServer::OpenSSLServer(const TestCertificates& certificates, std::vector<std::string> extra)
    : port_(ClosedPort()), certificate_(certificates.server_certificate), key_(certificates.server_key) {
  std::vector<std::string> argv{kOpenSSLPath, "s_server",          "-accept", "127.0.0.1:" + std::to_string(port_),
                                "-cert",      certificate_.Path(), "-key",    key_.Path(),
                                "-www"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<ChildProcess>(argv);
  // It says so once it listens; a probe connection would show up in its
  // trace.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline `left` is negative, so it is raised to 0; a missing line then ends the
    // loop with ready_ still false.
    auto line = process_->ReadLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) break;
    ready_ = *line == "ACCEPT";
  }
}

std::string OpenSSLServer::Output() {
  process_->Signal(SIGTERM);
  auto outcome = process_->Wait(std::chrono::seconds(5));
  return outcome.out + outcome.err;
}

}  // namespace corvane::testing
