#pragma once

#include <openssl/evp.h>

#include <memory>

#include "transport/shadowsocks/cipher.h"

namespace corvane::shadowsocks {

// An AEAD on one OpenSSL EVP cipher context whose key schedule is done once
// here; each Seal and Open only sets the nonce. `cipher` must be an AEAD with
// a 12-byte nonce and a 16-byte tag (ChaCha20-Poly1305, AES-GCM).
Result<std::unique_ptr<AEAD>> newEVPAEAD(const EVP_CIPHER* cipher, ConstBytes key);

}  // namespace corvane::shadowsocks
