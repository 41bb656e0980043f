#pragma once

#include <optional>

#include "core/result.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/salt.h"

namespace corvane::shadowsocks {

// "short packet": a datagram shorter than a salt.
const Error& ErrShortPacket();

// One datagram in `dst`: a fresh salt from `sg`, then `plaintext` sealed
// under the subkey of that salt and the all-zero nonce, which is sound only
// because every datagram has a salt of its own. `plaintext` may already lie
// in `dst` right after the salt (sealed in place). Returns the datagram, the
// start of `dst`.
Result<Bytes> PackSalt(Bytes dst, ConstBytes plaintext, const EncryptionKey& key, const SaltGenerator& sg);
// The same with the AEADs of a socket that seals one datagram after another.
Result<Bytes> PackSalt(Bytes dst, ConstBytes plaintext, SaltedAEADs& aeads, const SaltGenerator& sg);

// Opens the datagram `pkt` into `dst`, or, with no `dst`, in place: the
// plaintext then replaces the ciphertext inside `pkt`. Returns the plaintext.
Result<Bytes> Unpack(std::optional<Bytes> dst, Bytes pkt, const EncryptionKey& key);
Result<Bytes> Unpack(std::optional<Bytes> dst, Bytes pkt, SaltedAEADs& aeads);

}  // namespace corvane::shadowsocks
