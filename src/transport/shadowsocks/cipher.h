#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::shadowsocks {

// Canonical cipher names.
inline constexpr std::string_view CHACHA20IETFPOLY1305 = "AEAD_CHACHA20_POLY1305";
inline constexpr std::string_view AES256GCM = "AEAD_AES_256_GCM";
inline constexpr std::string_view AES192GCM = "AEAD_AES_192_GCM";
inline constexpr std::string_view AES128GCM = "AEAD_AES_128_GCM";

// The largest tag and salt of any supported cipher; buffers are sized with
// them.
inline constexpr size_t maxTagSize = 16;
inline constexpr size_t maxSaltSize = 32;

// "unsupported cipher NAME", NAME exactly as the caller gave it. Is() against
// ErrUnsupportedCipherKind() tells this failure apart.
Error ErrUnsupportedCipher(std::string_view name);
const Error& ErrUnsupportedCipherKind();

// "cipher: message authentication failed": Open found a tag mismatch.
const Error& ErrAuthenticationFailed();

// "cipher: invalid buffer overlap": the output of SealTo or OpenTo starts inside its
// input without starting exactly where the input does.
const Error& ErrInvalidOverlap();

// One AEAD instance with a fixed key; additional data is always empty.
// Output may start exactly at the input (in place) or lie wholly apart from
// it; any other overlap is refused, as the ciphers would garble it.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;
  // Writes the ciphertext of `plaintext` and the tag to the start of `out`,
  // which needs room for both. Returns the sealed size.
  virtual Result<size_t> SealTo(ConstBytes nonce, ConstBytes plaintext, Bytes out) = 0;
  // `sealed` is ciphertext followed by the tag; the plaintext goes to the
  // start of `out`. Returns the plaintext size, or an error when
  // authentication fails, in which case nothing readable is left in `out`.
  virtual Result<size_t> OpenTo(ConstBytes nonce, ConstBytes sealed, Bytes out) = 0;

  // `buffer` holds `plaintext_size` bytes followed by at least Overhead()
  // bytes of room; ciphertext and tag replace them.
  Result<size_t> Seal(ConstBytes nonce, Bytes buffer, size_t plaintext_size) {
    if (plaintext_size > buffer.size()) return Fail(ErrShortBuffer());
    return SealTo(nonce, buffer.first(plaintext_size), buffer);
  }
  // The plaintext replaces the start of `sealed`.
  Result<size_t> Open(ConstBytes nonce, Bytes sealed) { return OpenTo(nonce, sealed, sealed); }

  // Goes on under `key` (of the same size) on the same context.
  virtual Error Rekey(ConstBytes key) = 0;
};

struct cipherSpec;
class SaltedAEADs;

// A cipher and the master key derived from a password; immutable and shared.
class EncryptionKey {
 public:
  EncryptionKey(const cipherSpec& cipher, std::vector<uint8_t> secret) : cipher_(cipher), secret_(std::move(secret)) {}
  // A fresh AEAD whose key is derived from the master key and `salt`.
  Result<std::unique_ptr<AEAD>> NewAEAD(ConstBytes salt) const;
  size_t SaltSize() const;
  size_t TagSize() const;

 private:
  friend class SaltedAEADs;

  const cipherSpec& cipher_;
  std::vector<uint8_t> secret_;
};

using EncryptionKeyPtr = std::shared_ptr<const EncryptionKey>;

// The AEADs of one salt after another under one key, as a datagram socket
// needs one per datagram: the key derivation and the cipher context are set
// up on first use and then only keyed afresh, so a salt costs no allocation.
// Belongs to one task at a time.
class SaltedAEADs {
 public:
  explicit SaltedAEADs(const EncryptionKey& key);
  ~SaltedAEADs();
  SaltedAEADs(const SaltedAEADs&) = delete;
  SaltedAEADs& operator=(const SaltedAEADs&) = delete;

  const EncryptionKey& Key() const { return key_; }
  // The AEAD whose key is derived from the master key and `salt`; it stays
  // valid until the next call.
  Result<AEAD*> ForSalt(ConstBytes salt);

 private:
  friend class EncryptionKey;

  const EncryptionKey& key_;
  std::unique_ptr<class SubkeyDeriver> deriver_;
  std::unique_ptr<AEAD> aead_;
};

Result<EncryptionKeyPtr> NewEncryptionKey(std::string_view cipherName, std::string_view secretText);

}  // namespace corvane::shadowsocks
