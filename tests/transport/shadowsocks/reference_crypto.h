/*
 * Computes expected values in a chain: the password gives a master key, master key and salt give a
 * subkey, and the subkey with a nonce seals plaintext into ciphertext followed by its tag. The
 * cipher table supplies the key size and OpenSSL cipher for each name. OpenSSL failures are
 * recorded as gtest expectations, so the helpers belong inside a running test.
 */
#pragma once

// Shadowsocks' derivations and sealing built from OpenSSL's primitives
// directly, written from the algorithm definitions and not from the code
// under test, so that code is checked against an independent value.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.h"

namespace corvane::shadowsocks::testing {

using ByteVector = std::vector<uint8_t>;

// Makes a mismatch readable in a failure message; the high half comes first, so 0x4F gives "4f".
inline std::string Hex(ConstBytes bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// D1 = MD5(password), D2 = MD5(D1 || password), ...
inline ByteVector ReferenceMasterKey(std::string_view password, size_t size) {
  ByteVector derived;
  ByteVector previous;
  // `previous` is empty in the first round, which makes D1 the digest of the password alone. MD5
  // gives 16 bytes a round, so a 24-byte key takes two rounds and is cut from 32.
  while (derived.size() < size) {
    ByteVector input = previous;
    input.insert(input.end(), password.begin(), password.end());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_md5(), nullptr), 1);
    previous.assign(digest, digest + digest_size);
    derived.insert(derived.end(), previous.begin(), previous.end());
  }
  derived.resize(size);
  return derived;
}

inline ByteVector HmacSha1(ConstBytes key, ConstBytes data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int out_size = 0;
  EXPECT_NE(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &out_size),
            nullptr);
  return ByteVector(out, out + out_size);
}

// RFC 5869 with SHA-1 and the info "ss-subkey".
inline ByteVector ReferenceSubkey(ConstBytes master, ConstBytes salt, size_t size) {
  // The salt is the HMAC key and the master key the message; swapping them would give another
  // subkey.
  ByteVector prk = HmacSha1(salt, master);
  ByteVector okm;
  ByteVector t;
  // The counter starts at 1 and is hashed after the previous block, which is empty at first.
  // Rounds give 20 bytes, so 32 take two and drop the last 8.
  for (uint8_t i = 1; okm.size() < size; ++i) {
    ByteVector input = t;
    for (char c : std::string_view("ss-subkey")) input.push_back(static_cast<uint8_t>(c));
    input.push_back(i);
    t = HmacSha1(prk, input);
    okm.insert(okm.end(), t.begin(), t.end());
  }
  okm.resize(size);
  return okm;
}

inline ByteVector ReferenceSeal(const EVP_CIPHER* cipher, ConstBytes key, ConstBytes nonce,
                                std::string_view plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ByteVector out(plaintext.size() + 16);
  int n = 0;
  int final_n = 0;
  // The nonce length is left at the cipher's default, 12 bytes for all those in the table.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const uint8_t*>(plaintext.data()),
                              static_cast<int>(plaintext.size())),
            1);
  // Adds no bytes for these ciphers, but has to run before the tag can be read.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &final_n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

struct CipherCase {
  const char* name;
  const EVP_CIPHER* (*evp)();
  size_t key_size;
};

// Tests also pick entries by position and rely on the first two having 32-byte keys, so the order
// matters.
inline const CipherCase kCiphers[] = {
    {"chacha20-ietf-poly1305", EVP_chacha20_poly1305, 32},
    {"aes-256-gcm", EVP_aes_256_gcm, 32},
    {"aes-192-gcm", EVP_aes_192_gcm, 24},
    {"aes-128-gcm", EVP_aes_128_gcm, 16},
};

}  // namespace corvane::shadowsocks::testing
