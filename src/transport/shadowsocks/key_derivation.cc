#include "transport/shadowsocks/key_derivation.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <string_view>

#include "transport/shadowsocks/openssl_error.h"

namespace corvane::shadowsocks {

namespace {

constexpr std::string_view subkeyInfo = "ss-subkey";

// Fetched once: implicit fetches by name on every call cost more than the
// digest of a short password or the derivation itself.
const EVP_MD* md5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

struct MDContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct KDFContextDeleter {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// OSSL_PARAM wants writable pointers even for inputs it only reads.
OSSL_PARAM octets(const char* name, ConstBytes bytes) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

Result<std::vector<uint8_t>> simpleEVPBytesToKey(ConstBytes data, size_t keyLen) {
  if (md5() == nullptr) return Fail(OpenSSLError("EVP_MD_fetch(MD5)"));
  std::unique_ptr<EVP_MD_CTX, MDContextDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return Fail(OpenSSLError("EVP_MD_CTX_new"));
  std::vector<uint8_t> derived;
  uint8_t previous[EVP_MAX_MD_SIZE];
  unsigned int previousLen = 0;
  while (derived.size() < keyLen) {
    if (EVP_DigestInit_ex2(ctx.get(), md5(), nullptr) != 1 || EVP_DigestUpdate(ctx.get(), previous, previousLen) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), previous, &previousLen) != 1) {
      return Fail(OpenSSLError("MD5"));
    }
    derived.insert(derived.end(), previous, previous + previousLen);
  }
  derived.resize(keyLen);
  return derived;
}

Result<std::vector<uint8_t>> hkdfSHA1(ConstBytes secret, ConstBytes salt, size_t keyLen) {
  if (hkdf() == nullptr) return Fail(OpenSSLError("EVP_KDF_fetch(HKDF)"));
  std::unique_ptr<EVP_KDF_CTX, KDFContextDeleter> ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) return Fail(OpenSSLError("EVP_KDF_CTX_new"));
  char digest[] = "SHA1";
  const auto info = ConstBytes(reinterpret_cast<const uint8_t*>(subkeyInfo.data()), subkeyInfo.size());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, secret),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  std::vector<uint8_t> subkey(keyLen);
  if (EVP_KDF_derive(ctx.get(), subkey.data(), subkey.size(), params) != 1) return Fail(OpenSSLError("HKDF"));
  return subkey;
}

}  // namespace corvane::shadowsocks
