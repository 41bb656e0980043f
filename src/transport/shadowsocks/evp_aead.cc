#include "transport/shadowsocks/evp_aead.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>

#include "transport/shadowsocks/openssl_error.h"

namespace corvane::shadowsocks {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

class EVPAEAD final : public AEAD {
 public:
  explicit EVPAEAD(ContextPtr ctx) : ctx_(std::move(ctx)) {}

  size_t NonceSize() const override { return kNonceSize; }
  size_t Overhead() const override { return kTagSize; }

  Result<size_t> Seal(ConstBytes nonce, Bytes buffer, size_t plaintext_size) override {
    if (nonce.size() != kNonceSize) return Fail(Error::New("cipher: incorrect nonce length given to AEAD"));
    if (plaintext_size > INT_MAX || buffer.size() < plaintext_size + kTagSize) return Fail(ErrShortBuffer());
    uint8_t* data = buffer.data();
    int n = static_cast<int>(plaintext_size);
    int out = 0;
    int final_out = 0;
    // Passing no cipher and no key keeps the key schedule; only the nonce
    // and the direction change.
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
        (n > 0 && EVP_CipherUpdate(ctx_.get(), data, &out, data, n) != 1) ||
        EVP_CipherFinal_ex(ctx_.get(), data + out, &final_out) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, data + plaintext_size) != 1) {
      return Fail(OpenSSLError("seal"));
    }
    return plaintext_size + kTagSize;
  }

  Result<size_t> Open(ConstBytes nonce, Bytes sealed) override {
    if (nonce.size() != kNonceSize) return Fail(Error::New("cipher: incorrect nonce length given to AEAD"));
    if (sealed.size() < kTagSize || sealed.size() - kTagSize > INT_MAX) return Fail(ErrAuthenticationFailed());
    size_t plaintext_size = sealed.size() - kTagSize;
    uint8_t* data = sealed.data();
    int n = static_cast<int>(plaintext_size);
    int out = 0;
    int final_out = 0;
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
        (n > 0 && EVP_CipherUpdate(ctx_.get(), data, &out, data, n) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, data + plaintext_size) != 1) {
      return Fail(OpenSSLError("open"));
    }
    if (EVP_CipherFinal_ex(ctx_.get(), data + out, &final_out) != 1) {
      // Unauthenticated plaintext must not be left where a caller might
      // mistake it for data.
      OPENSSL_cleanse(data, plaintext_size);
      ERR_clear_error();
      return Fail(ErrAuthenticationFailed());
    }
    return plaintext_size;
  }

 private:
  ContextPtr ctx_;
};

}  // namespace

Result<std::unique_ptr<AEAD>> newEVPAEAD(const EVP_CIPHER* cipher, ConstBytes key) {
  if (cipher == nullptr) return Fail(OpenSSLError("EVP_CIPHER_fetch"));
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) {
    return Fail(Error::New(fmt::format("invalid key size {}", key.size())));
  }
  ContextPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSSLError("EVP_CIPHER_CTX_new"));
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, 1, nullptr) != 1) {
    return Fail(OpenSSLError("EVP_CipherInit_ex2"));
  }
  return std::make_unique<EVPAEAD>(std::move(ctx));
}

}  // namespace corvane::shadowsocks
