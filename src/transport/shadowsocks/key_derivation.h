#pragma once

#include <openssl/types.h>

#include <array>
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
// info "ss-subkey": the per-salt subkey of a stream or datagram. A datagram
// socket derives one per datagram, so this is built on one SHA-1 context
// that is only reset between hashes: OpenSSL's own HKDF and HMAC objects set
// up their providers anew on every use, which costs several times the
// hashing itself. Belongs to one task at a time.
class SubkeyDeriver {
 public:
  static Result<SubkeyDeriver> New();

  // Fills `subkey` (at most 255 SHA-1 blocks) from `secret` and `salt`.
  Error Derive(ConstBytes secret, ConstBytes salt, Bytes subkey);

 private:
  static constexpr size_t kDigestSize = 20;
  static constexpr size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, kDigestSize>;

  struct ContextDeleter {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  explicit SubkeyDeriver(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  // HMAC-SHA1 (RFC 2104) of the concatenated `message` under `key`.
  Error hmac(ConstBytes key, std::initializer_list<ConstBytes> message, Digest& out);
  // SHA-1 of `first` followed by the concatenated `rest`.
  Error hash(ConstBytes first, std::initializer_list<ConstBytes> rest, Digest& out);

  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx_;
};

}  // namespace corvane::shadowsocks
