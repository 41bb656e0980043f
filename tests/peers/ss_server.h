#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peers/peer.h"
#include "support/process.h"

namespace corvane::testing {

inline constexpr const char* kSsServerPath = "/usr/bin/ss-server";

// URL-safe unpadded base64, made with OpenSSL rather than the code under test.
std::string Base64URL(std::string_view text);
// Access keys for a server on 127.0.0.1:`port` (or `host`), in the two forms
// users paste.
std::string SIP002Key(const std::string& cipher, const std::string& password, uint16_t port,
                      const std::string& host = "127.0.0.1");
std::string LegacyKey(const std::string& cipher, const std::string& password, uint16_t port);

// shadowsocks-libev's server on 127.0.0.1 (or at `place`) and a free port,
// for the life of the object. `extra` goes on its command line, e.g. {"-b",
// "127.0.0.7"} for outgoing connections from that address.
class SsServer {
 public:
  SsServer(std::string cipher, std::string password, std::vector<std::string> extra = {}, const PeerPlace& place = {});
  uint16_t Port() const { return port_; }
  bool Ready() const { return ready_; }
  // What the server printed, for a failing test's message.
  std::string Output();

 private:
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace corvane::testing
