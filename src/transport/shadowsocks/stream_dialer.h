#pragma once

#include <chrono>

#include "transport/dialers.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/salt.h"

namespace corvane::shadowsocks {

// Dials targets through a Shadowsocks server reached by `endpoint`. The
// target address waits up to ClientDataWait for the client's first bytes so
// both leave in one chunk.
class StreamDialer final : public transport::StreamDialer {
 public:
  StreamDialer(transport::StreamEndpointPtr endpoint, EncryptionKeyPtr key)
      : endpoint_(std::move(endpoint)), key_(std::move(key)) {}
  Task<Result<transport::StreamConnPtr>> DialStream(Context ctx, std::string remoteAddr) const override;

  // None means RandomSaltGenerator(). Set before the dialer is shared.
  SaltGeneratorPtr SaltGenerator;
  std::chrono::steady_clock::duration ClientDataWait = std::chrono::milliseconds(10);

 private:
  transport::StreamEndpointPtr endpoint_;
  EncryptionKeyPtr key_;
};

Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamEndpointPtr endpoint, EncryptionKeyPtr key);

}  // namespace corvane::shadowsocks
