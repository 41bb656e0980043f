#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"

namespace corvane::shadowsocks {

// The key half of the classic MD5 EVP_BytesToKey (no salt, one round): MD5
// digests chained over `data` until `keyLen` bytes exist. Servers derive
// their master key from the password this way, so it must match byte for byte.
Result<std::vector<uint8_t>> simpleEVPBytesToKey(ConstBytes data, size_t keyLen);

// HKDF-SHA1 with `salt` and the master key `secret`, expanded with the info
// "ss-subkey" to `keyLen` bytes: the per-salt subkey of a stream or datagram.
Result<std::vector<uint8_t>> hkdfSHA1(ConstBytes secret, ConstBytes salt, size_t keyLen);

}  // namespace corvane::shadowsocks
