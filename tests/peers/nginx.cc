/*
 * Runs a real nginx as a child process on a generated configuration with a single server block.
 * The main constructor writes that configuration into a fresh temporary directory, starts nginx on
 * it and polls the port, so Ready() tells whether a connection was accepted in time. The
 * constructor taking a path and a backend port builds one proxying location and delegates to it.
 * Output() ends the process, and the destructor calls it before removing the directory.
 */
#include "peers/nginx.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "peers/peer.h"
#include "support/loopback.h"

namespace corvane::testing {

namespace {
std::string WebSocketPassage(const std::string& path, uint16_t backend_port) {
  // The "=" asks for an exact match: with path "/ws", a request for "/ws/a" is not proxied.
  std::string location = "    location = " + path + " {\n";
  location += "      proxy_pass http://127.0.0.1:" + std::to_string(backend_port) + ";\n";
  location += "      proxy_http_version 1.1;\n";
  // nginx does not pass on the client's Upgrade and Connection headers by itself; without these
  // two lines the backend would see an ordinary GET.
  location += "      proxy_set_header Upgrade $http_upgrade;\n";
  location += "      proxy_set_header Connection \"upgrade\";\n";
  location += "      proxy_read_timeout 300s;\n      proxy_send_timeout 300s;\n";
  location += "      proxy_buffering off;\n";
  location += "    }\n";
  return location;
}

std::string Config(const std::string& directory, uint16_t port, const std::string& certificate, const std::string& key,
                   const Nginx::Site& site) {
  // Staying in the foreground keeps the spawned process the nginx master, the one Output()
  // signals.
  std::string config = "daemon off;\nworker_processes 1;\nerror_log stderr notice;\n";
  config += "pid " + directory + "/nginx.pid;\n";
  // As root its workers would otherwise run as a user that cannot reach the
  // temporary directories.
  if (::geteuid() == 0) config += "user root;\n";
  config += "events { worker_connections 256; }\n";
  config += "http {\n  access_log off;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config += std::string("  ") + temp + "_temp_path " + directory + "/" + temp + ";\n";
  }
  config += "  server {\n";
  config += "    listen 127.0.0.1:" + std::to_string(port) + (site.http2 ? " ssl http2;\n" : " ssl;\n");
  config += "    ssl_certificate " + certificate + ";\n    ssl_certificate_key " + key + ";\n";
  config += site.directives;
  config += "  }\n}\n";
  return config;
}
}  // namespace

Nginx::Nginx(const TestCertificates& certificates, const std::string& path, uint16_t backend_port)
    : Nginx(certificates, Site{WebSocketPassage(path, backend_port)}) {}

Nginx::Nginx(const TestCertificates& certificates, const Site& site)
    : port_(ClosedPort()), certificate_(certificates.server_certificate), key_(certificates.server_key) {
  char directory[] = "/tmp/corvane-nginx-XXXXXX";
  directory_ = ::mkdtemp(directory);
  std::string config = directory_ + "/nginx.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // nginx opens it.
  std::ofstream(config) << Config(directory_, port_, certificate_.Path(), key_.Path(), site);
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kNginxPath, "-e", "stderr", "-p", directory_, "-c", config});
  ready_ = WaitForListener(port_);
}

Nginx::~Nginx() {
  Output();
  // With an error code remove_all reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string Nginx::Output() {
  // A quick stop: the master takes its worker down with it.
  process_->Signal(SIGTERM);
  auto outcome = process_->Wait(std::chrono::seconds(5));
  return outcome.out + outcome.err;
}

}  // namespace corvane::testing
