#include "transport/shadowsocks/key_derivation.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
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

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct MDContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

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

void SubkeyDeriver::ContextDeleter::operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }

Result<SubkeyDeriver> SubkeyDeriver::New() {
  if (hmacAlgorithm() == nullptr) return Fail(OpenSSLError("EVP_MAC_fetch(HMAC)"));
  SubkeyDeriver deriver(EVP_MAC_CTX_new(hmacAlgorithm()));
  if (!deriver.ctx_) return Fail(OpenSSLError("EVP_MAC_CTX_new"));
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(deriver.ctx_.get(), params) != 1) return Fail(OpenSSLError("HMAC-SHA1"));
  return deriver;
}

Error SubkeyDeriver::hmac(ConstBytes key, std::initializer_list<ConstBytes> message, Bytes out) {
  size_t written = 0;
  bool ok = EVP_MAC_init(ctx_.get(), key.data(), key.size(), nullptr) == 1;
  for (ConstBytes part : message) ok = ok && EVP_MAC_update(ctx_.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_MAC_final(ctx_.get(), out.data(), &written, out.size()) == 1 && written == out.size();
  return ok ? Error() : OpenSSLError("HMAC-SHA1");
}

Error SubkeyDeriver::Derive(ConstBytes secret, ConstBytes salt, Bytes subkey) {
  constexpr size_t kBlock = 20;  // SHA-1
  if (subkey.size() > 255 * kBlock) return Error::New("HKDF: subkey too long");
  const auto info = ConstBytes(reinterpret_cast<const uint8_t*>(subkeyInfo.data()), subkeyInfo.size());
  std::array<uint8_t, kBlock> prk;
  std::array<uint8_t, kBlock> block;
  Error err = hmac(salt, {secret}, prk);
  ConstBytes previous;
  for (size_t done = 0, index = 1; !err && done < subkey.size(); ++index) {
    const uint8_t counter = static_cast<uint8_t>(index);
    err = hmac(prk, {previous, info, ConstBytes(&counter, 1)}, block);
    const size_t n = std::min(kBlock, subkey.size() - done);
    std::copy_n(block.begin(), n, subkey.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
    previous = block;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(block.data(), block.size());
  return err;
}

}  // namespace corvane::shadowsocks
