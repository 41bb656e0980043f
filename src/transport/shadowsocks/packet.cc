/*
 * Seals and opens single datagrams laid out as salt, ciphertext, tag. Sealing first writes a new
 * salt into the destination, and opening reads it back from the packet; either way that salt
 * selects the AEAD through SaltedAEADs. The overloads taking a bare key build a SaltedAEADs for
 * one call and forward to the others. Sizes are checked before sealing or opening, and failures
 * come back as error Results.
 */
#include "transport/shadowsocks/packet.h"

#include <array>

namespace corvane::shadowsocks {

namespace {
constexpr std::array<uint8_t, 12> zeroNonce{};

// Needs a nonce size of at most 12, the length of zeroNonce.
ConstBytes NonceFor(const AEAD& aead) { return ConstBytes(zeroNonce).first(aead.NonceSize()); }
}  // namespace

const Error& ErrShortPacket() {
  static const Error err = Error::New("short packet");
  return err;
}

Result<Bytes> PackSalt(Bytes dst, ConstBytes plaintext, const EncryptionKey& key, const SaltGenerator& sg) {
  SaltedAEADs aeads(key);
  return PackSalt(dst, plaintext, aeads, sg);
}

Result<Bytes> PackSalt(Bytes dst, ConstBytes plaintext, SaltedAEADs& aeads, const SaltGenerator& sg) {
  const size_t saltSize = aeads.Key().SaltSize();
  if (dst.size() < saltSize) return Fail(ErrShortBuffer());
  Bytes salt = dst.first(saltSize);
  if (Error err = sg.GetSalt(salt)) return Fail(err);
  auto aead = aeads.ForSalt(salt);
  if (!aead) return Fail(aead.error());
  const size_t packetSize = saltSize + plaintext.size() + (*aead)->Overhead();
  // A 32-byte salt, 100 bytes of plaintext and 16 of overhead need 148 bytes.
  if (dst.size() < packetSize) return Fail(ErrShortBuffer());
  auto sealed = (*aead)->SealTo(NonceFor(**aead), plaintext, dst.subspan(saltSize));
  if (!sealed) return Fail(sealed.error());
  return dst.first(saltSize + *sealed);
}

Result<Bytes> Unpack(std::optional<Bytes> dst, Bytes pkt, const EncryptionKey& key) {
  SaltedAEADs aeads(key);
  return Unpack(dst, pkt, aeads);
}

Result<Bytes> Unpack(std::optional<Bytes> dst, Bytes pkt, SaltedAEADs& aeads) {
  const EncryptionKey& key = aeads.Key();
  const size_t saltSize = key.SaltSize();
  if (pkt.size() < saltSize) return Fail(ErrShortPacket());
  ConstBytes salt = pkt.first(saltSize);
  Bytes sealed = pkt.subspan(saltSize);
  if (sealed.size() < key.TagSize()) return Fail(ErrUnexpectedEOF());
  Bytes out = dst.value_or(sealed);
  // The tag check above keeps this subtraction from wrapping below zero.
  if (out.size() < sealed.size() - key.TagSize()) return Fail(ErrShortBuffer());
  auto aead = aeads.ForSalt(salt);
  if (!aead) return Fail(aead.error());
  auto opened = (*aead)->OpenTo(NonceFor(**aead), sealed, out);
  if (!opened) return Fail(opened.error());
  return out.first(*opened);
}

}  // namespace corvane::shadowsocks
