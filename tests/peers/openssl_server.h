#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_file.h"
#include "support/test_certificates.h"

namespace corvane::testing {

inline constexpr const char* kOpenSSLPath = "/usr/bin/openssl";

// `openssl s_server -www` on 127.0.0.1 and a free port for the life of the
// object: a TLS server presenting the server certificate of `certificates`
// that answers "GET /" with a status page. `extra` goes on its command line,
// e.g. {"-trace"} to print every record it receives.
class OpenSSLServer {
 public:
  explicit OpenSSLServer(const TestCertificates& certificates, std::vector<std::string> extra = {});
  uint16_t Port() const { return port_; }
  // Listening, as the server announced.
  bool Ready() const { return ready_; }
  // The next line the server printed; nullopt when it ended or `limit` passed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) { return process_->ReadLine(limit); }
  // Stops the server and returns what it printed since the last ReadLine.
  std::string Output();

 private:
  uint16_t port_;
  TempFile certificate_;
  TempFile key_;
  std::unique_ptr<ChildProcess> process_;  // stopped before its files go
  bool ready_ = false;
};

}  // namespace corvane::testing
