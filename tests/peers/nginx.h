#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_file.h"
#include "support/test_certificates.h"

namespace corvane::testing {

inline constexpr const char* kNginxPath = "/usr/sbin/nginx";

// nginx on 127.0.0.1 and a free port for the life of the object, serving
// https with the server certificate of `certificates`.
class Nginx {
 public:
  // What the server block holds beside its listen and certificate lines.
  struct Site {
    // Locations and settings, in nginx's own syntax.
    std::string directives;
    // Offers HTTP/2 by ALPN ahead of HTTP/1.1.
    bool http2 = false;
  };

  Nginx(const TestCertificates& certificates, const Site& site);
  // The way servers hide behind an ordinary web site: WebSocket upgrades on
  // `path` passed on to 127.0.0.1:`backend_port`; other paths get nginx's
  // own 404.
  Nginx(const TestCertificates& certificates, const std::string& path, uint16_t backend_port);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  uint16_t Port() const { return port_; }
  bool Ready() const { return ready_; }
  // What nginx logged so far, for a failing test's message; stops it.
  std::string Output();

 private:
  uint16_t port_;
  std::string directory_;
  TempFile certificate_;
  TempFile key_;
  std::unique_ptr<ChildProcess> process_;  // stopped before its files go
  bool ready_ = false;
};

}  // namespace corvane::testing
