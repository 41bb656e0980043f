/*
 * Derives keys in two separate ways: MD5 stretches a password into a master key, and HKDF over
 * SHA-1 turns a master key and a salt into a subkey. For the second, Derive calls hmac once to
 * extract and once more per 20-byte block to expand, and hmac calls hash for its inner and outer
 * digest. They all work on one digest context, so each hash has to finish before the next begins.
 */
#include "transport/shadowsocks/key_derivation.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "transport/shadowsocks/openssl_error.h"

namespace corvane::shadowsocks {

namespace {

// Enters the hash as 9 bytes without a terminating zero. Both peers must use the same text or
// their subkeys differ.
constexpr std::string_view subkeyInfo = "ss-subkey";

// Fetched once: implicit fetches by name on every call cost more than the
// digest of a short password or the derivation itself.
const EVP_MD* md5() {
  // A failed fetch leaves this null for good, so users of the digest test for null first.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

const EVP_MD* sha1() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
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
  // Each round hashes the previous digest followed by `data`; in the first, previousLen is 0 and
  // only `data` counts. For a keyLen of 24, two rounds give 32 bytes and the resize below cuts off
  // the last 8.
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

void SubkeyDeriver::ContextDeleter::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Result<SubkeyDeriver> SubkeyDeriver::New() {
  if (sha1() == nullptr) return Fail(OpenSSLError("EVP_MD_fetch(SHA1)"));
  SubkeyDeriver deriver(EVP_MD_CTX_new());
  if (!deriver.ctx_) return Fail(OpenSSLError("EVP_MD_CTX_new"));
  // Fixes SHA-1 in the context; hash() later passes no digest and depends on this call.
  if (EVP_DigestInit_ex2(deriver.ctx_.get(), sha1(), nullptr) != 1) return Fail(OpenSSLError("SHA1"));
  return deriver;
}

Error SubkeyDeriver::hash(ConstBytes first, std::initializer_list<ConstBytes> rest, Digest& out) {
  // The context keeps its digest, so a reset is all a new hash needs.
  bool ok = EVP_DigestInit_ex2(ctx_.get(), nullptr, nullptr) == 1 &&
            EVP_DigestUpdate(ctx_.get(), first.data(), first.size()) == 1;
  // After a failed step `ok` stays false and the remaining calls are skipped.
  for (ConstBytes part : rest) ok = ok && EVP_DigestUpdate(ctx_.get(), part.data(), part.size()) == 1;
  unsigned int written = 0;
  ok = ok && EVP_DigestFinal_ex(ctx_.get(), out.data(), &written) == 1 && written == out.size();
  return ok ? Error() : OpenSSLError("SHA1");
}

Error SubkeyDeriver::hmac(ConstBytes key, std::initializer_list<ConstBytes> message, Digest& out) {
  Digest hashedKey;
  // HMAC replaces a key longer than one block by its digest, so 65 bytes shrink to 20 while 64 are
  // used as they are. This also keeps the XOR loop below inside `pad`.
  if (key.size() > kBlockSize) {
    if (Error err = hash(key, {}, hashedKey)) return err;
    key = hashedKey;
  }
  std::array<uint8_t, kBlockSize> pad;
  // Returns a view of the shared `pad`, so a second call overwrites what the first returned; the
  // inner hash is finished by then. Bytes beyond the key keep the fill value, which equals padding
  // the key with zeros.
  auto keyed = [&](uint8_t fill) {
    pad.fill(fill);
    for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
    return ConstBytes(pad);
  };
  Digest inner;
  Error err = hash(keyed(0x36), message, inner);
  // `out` is first written here, after the inner hash has consumed `message`, so a part of
  // `message` may view `out`.
  if (!err) err = hash(keyed(0x5c), {inner}, out);
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(hashedKey.data(), hashedKey.size());
  return err;
}

Error SubkeyDeriver::Derive(ConstBytes secret, ConstBytes salt, Bytes subkey) {
  // The block counter is a single byte starting at 1, so 255 blocks, or 5100 bytes, is the most it
  // can number.
  if (subkey.size() > 255 * kDigestSize) return Error::New("HKDF: subkey too long");
  const auto info = ConstBytes(reinterpret_cast<const uint8_t*>(subkeyInfo.data()), subkeyInfo.size());
  Digest prk;
  Digest block;
  // Extract step: the salt is the HMAC key and the secret is the message, not the other way round.
  Error err = hmac(salt, {secret}, prk);
  ConstBytes previous;
  // A 32-byte subkey takes two rounds, 20 bytes and then the first 12 of the second block; a
  // 16-byte one takes a single round. `previous` is empty in round one.
  for (size_t done = 0, index = 1; !err && done < subkey.size(); ++index) {
    const uint8_t counter = static_cast<uint8_t>(index);
    // `previous` is the block itself: the message is read before the result is written.
    err = hmac(prk, {previous, info, ConstBytes(&counter, 1)}, block);
    const size_t n = std::min(kDigestSize, subkey.size() - done);
    std::copy_n(block.begin(), n, subkey.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
    previous = block;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(block.data(), block.size());
  return err;
}

}  // namespace corvane::shadowsocks
