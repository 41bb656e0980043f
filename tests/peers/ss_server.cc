/*
 * Runs ss-server as a child process and builds access keys for such a server. The constructor puts
 * the place's launcher ahead of the command and the caller's options last, then polls the port at
 * that same place.
 */
#include "peers/ss_server.h"

#include <openssl/evp.h>
#include <signal.h>

#include "peers/peer.h"
#include "support/loopback.h"

namespace corvane::testing {

std::string Base64URL(std::string_view text) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL. Five bytes need 4 * 2 + 1 = 9; n is then 8, and dropping one "=" leaves 7.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string SIP002Key(const std::string& cipher, const std::string& password, uint16_t port, const std::string& host) {
  return "ss://" + Base64URL(cipher + ":" + password) + "@" + host + ":" + std::to_string(port) + "/?x=1#Test%20Key";
}

std::string LegacyKey(const std::string& cipher, const std::string& password, uint16_t port) {
  // Here the address is encoded along with the credentials, while SIP002Key leaves host and port
  // readable.
  return "ss://" + Base64URL(cipher + ":" + password + "@127.0.0.1:" + std::to_string(port)) + "#Legacy";
}

SsServer::SsServer(std::string cipher, std::string password, std::vector<std::string> extra, const PeerPlace& place)
    : port_(ClosedPort()) {
  std::vector<std::string> argv = place.Launcher();
  argv.insert(argv.end(), {kSsServerPath, "-s", place.ip, "-p", std::to_string(port_)});
  argv.insert(argv.end(), {"-k", password, "-m", cipher, "-t", "60"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<ChildProcess>(argv);
  ready_ = WaitForListener(place, port_);
}

std::string SsServer::Output() {
  process_->Signal(SIGTERM);
  auto outcome = process_->Wait(std::chrono::seconds(5));
  return outcome.out + outcome.err;
}

}  // namespace corvane::testing
