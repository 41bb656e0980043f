/*
 * Runs unbound as a child process that answers from a zone written into its configuration. The
 * constructor puts certificate, key and configuration into a fresh temporary directory, starts the
 * daemon and waits for both ports. Output() stops it, and the destructor does so before deleting
 * the directory.
 */
#include "peers/unbound.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "peers/peer.h"
#include "support/loopback.h"

namespace corvane::testing {

namespace {
std::string Config(const std::string& directory, const std::string& ip, uint16_t port, uint16_t https_port,
                   const std::string& allowed_clients, const std::vector<std::string>& extra_records) {
  std::string config = "server:\n";
  // With syslog off and an empty logfile the log goes to standard error, where Output() can
  // collect it.
  config += "  verbosity: 1\n  use-syslog: no\n  logfile: \"\"\n  log-queries: no\n";
  // Empty values keep unbound under the current user and outside a chroot, so the absolute paths
  // below stay valid.
  config += "  username: \"\"\n  chroot: \"\"\n  directory: \"" + directory + "\"\n";
  config += "  pidfile: \"" + directory + "/unbound.pid\"\n";
  config += "  interface: " + ip + "@" + std::to_string(port) + "\n";
  config += "  interface: " + ip + "@" + std::to_string(https_port) + "\n";
  // Both ports are ordinary interface lines; this setting makes the second one speak DNS over
  // HTTPS.
  config += "  https-port: " + std::to_string(https_port) + "\n";
  config += "  http-endpoint: \"/dns-query\"\n";
  config += "  tls-service-key: \"" + directory + "/key.pem\"\n";
  config += "  tls-service-pem: \"" + directory + "/cert.pem\"\n";
  config += "  do-ip6: no\n  do-udp: yes\n  do-tcp: yes\n";
  // Loopback is allowed by default; a narrower prefix overrides that.
  if (allowed_clients != "127.0.0.0/8") config += "  access-control: 127.0.0.0/8 refuse\n";
  config += "  access-control: " + allowed_clients + " allow\n";
  // Nothing leaves the machine: no root hints are needed for a local zone.
  config += "  module-config: \"iterator\"\n  do-not-query-localhost: yes\n";
  // In a static zone an unknown name gets NXDOMAIN, but a known name without the asked type, such
  // as AAAA for v4.test., gets an empty answer.
  config += "  local-zone: \"test.\" static\n";
  config += "  local-data: \"www.test. 300 IN A 127.0.0.1\"\n";
  config += "  local-data: \"www.test. 300 IN AAAA ::1\"\n";
  config += "  local-data: \"v4.test. 300 IN A 127.0.0.1\"\n";
  config += "  local-data: \"mapped.test. 300 IN AAAA ::ffff:127.0.0.1\"\n";
  config += "  local-data: \"zero.test. 300 IN A 0.0.0.0\"\n";
  config += "  local-data: \"remote.test. 300 IN A 192.0.2.80\"\n";
  config += "  local-data: \"remote.test. 300 IN AAAA 2001:db8::80\"\n";
  // Each record is placed between double quotes, so it must not contain one itself.
  for (const std::string& record : extra_records) config += "  local-data: \"" + record + "\"\n";
  // An A record with a compressed name takes 16 bytes, so 120 of them come to 1,920 before any
  // header.
  for (int i = 1; i <= Unbound::kBigRecords; ++i) {
    config += "  local-data: \"big.test. 300 IN A 10.0.0." + std::to_string(i) + "\"\n";
  }
  config += "remote-control:\n  control-enable: no\n";
  return config;
}
}  // namespace

Unbound::Unbound(const TestCertificates& certificates, const std::string& allowed_clients, const PeerPlace& place,
                 const std::vector<std::string>& extra_records)
    : port_(ClosedPort()), https_port_(ClosedPort()) {
  char directory[] = "/tmp/corvane-unbound-XXXXXX";
  directory_ = ::mkdtemp(directory);
  std::ofstream(directory_ + "/cert.pem") << certificates.server_certificate;
  std::ofstream(directory_ + "/key.pem") << certificates.server_key;
  std::string config = directory_ + "/unbound.conf";
  std::ofstream(config) << Config(directory_, place.ip, port_, https_port_, allowed_clients, extra_records);
  std::vector<std::string> argv = place.Launcher();
  // -d keeps unbound in the foreground, so the process that is signalled is the server itself.
  argv.insert(argv.end(), {kUnboundPath, "-d", "-c", config});
  process_ = std::make_unique<ChildProcess>(argv);
  // Each wait has its own limit of 10 seconds, and the second is skipped if the first fails. Both
  // probe over TCP; UDP is not checked.
  ready_ = WaitForListener(place, port_) && WaitForListener(place, https_port_);
}

Unbound::~Unbound() {
  Output();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string Unbound::Output() {
  process_->Signal(SIGTERM);
  auto outcome = process_->Wait(std::chrono::seconds(5));
  return outcome.out + outcome.err;
}

}  // namespace corvane::testing
