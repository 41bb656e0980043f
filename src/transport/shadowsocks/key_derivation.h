#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/result.h"

namespace corvane::shadowsocks {

// The key half of the classic MD5 EVP_BytesToKey (no salt, one round): MD5
// digests chained over `data` until `keyLen` bytes exist. Servers derive
// their master key from the password this way, so it must match byte for byte.
Result<std::vector<uint8_t>> simpleEVPBytesToKey(ConstBytes data, size_t keyLen);

// HKDF-SHA1 (RFC 5869) with a salt and the master key, expanded with the
// info "ss-subkey": the per-salt subkey of a stream or datagram. It keeps
// one HMAC context with its digest fetched, and only keys it for each step:
// OpenSSL's own HKDF fetches its HMAC and digest anew on every derivation,
// which costs more than the hashing. Belongs to one task at a time.
class SubkeyDeriver {
 public:
  static Result<SubkeyDeriver> New();

  // Fills `subkey` (at most 255 SHA-1 blocks) from `secret` and `salt`.
  Error Derive(ConstBytes secret, ConstBytes salt, Bytes subkey);

 private:
  struct ContextDeleter {
    void operator()(EVP_MAC_CTX* ctx) const;
  };
  explicit SubkeyDeriver(EVP_MAC_CTX* ctx) : ctx_(ctx) {}
  Error hmac(ConstBytes key, std::initializer_list<ConstBytes> message, Bytes out);

  std::unique_ptr<EVP_MAC_CTX, ContextDeleter> ctx_;
};

}  // namespace corvane::shadowsocks
