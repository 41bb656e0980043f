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

// The largest tag of any supported cipher; buffers are sized with it.
inline constexpr size_t maxTagSize = 16;

// "unsupported cipher NAME", NAME exactly as the caller gave it. Is() against
// ErrUnsupportedCipherKind() tells this failure apart.
Error ErrUnsupportedCipher(std::string_view name);
const Error& ErrUnsupportedCipherKind();

// "cipher: message authentication failed": Open found a tag mismatch.
const Error& ErrAuthenticationFailed();

// One AEAD instance with a fixed key; additional data is always empty.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;
  // `buffer` holds `plaintext_size` bytes followed by at least Overhead()
  // bytes of room; ciphertext and tag replace them. Returns the sealed size.
  virtual Result<size_t> Seal(ConstBytes nonce, Bytes buffer, size_t plaintext_size) = 0;
  // `sealed` is ciphertext followed by the tag; the plaintext replaces its
  // start. Returns the plaintext size, or an error when authentication fails.
  virtual Result<size_t> Open(ConstBytes nonce, Bytes sealed) = 0;
};

struct cipherSpec;

// A cipher and the master key derived from a password; immutable and shared.
class EncryptionKey {
 public:
  EncryptionKey(const cipherSpec& cipher, std::vector<uint8_t> secret) : cipher_(cipher), secret_(std::move(secret)) {}
  // A fresh AEAD whose key is derived from the master key and `salt`.
  Result<std::unique_ptr<AEAD>> NewAEAD(ConstBytes salt) const;
  size_t SaltSize() const;
  size_t TagSize() const;

 private:
  const cipherSpec& cipher_;
  std::vector<uint8_t> secret_;
};

using EncryptionKeyPtr = std::shared_ptr<const EncryptionKey>;

Result<EncryptionKeyPtr> NewEncryptionKey(std::string_view cipherName, std::string_view secretText);

}  // namespace corvane::shadowsocks
