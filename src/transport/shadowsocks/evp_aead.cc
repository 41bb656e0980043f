/*
 * Seals and opens messages on an OpenSSL cipher context that keeps its key from one message to the
 * next. newEVPAEAD creates the context and sets cipher and key; SealTo and OpenTo then supply a
 * nonce and a direction, run the data through and produce or check the tag, while Rekey changes
 * the key in place. Each of these operations alters the one context, so calls on an instance must
 * not run at the same time.
 */
#include "transport/shadowsocks/evp_aead.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <cstdint>

#include "transport/shadowsocks/openssl_error.h"

namespace corvane::shadowsocks {

namespace {

// No nonce length is ever set on the context, so this must equal the default of the ciphers passed
// in.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Whether the first `written` bytes of `out` would land on part of `in`
// without starting where it starts.
bool partlyOverlapping(ConstBytes in, Bytes out, size_t written) {
  if (in.empty() || written == 0 || in.data() == out.data()) return false;
  // Compared as integers, since ordering pointers into unrelated arrays is unspecified in C++.
  auto inStart = reinterpret_cast<uintptr_t>(in.data());
  auto outStart = reinterpret_cast<uintptr_t>(out.data());
  // Both ranges are half-open: with 50 input bytes at address 100, output at 150 is merely
  // adjacent and passes, while output at 149 is refused.
  return outStart < inStart + in.size() && inStart < outStart + written;
}

struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

class EVPAEAD final : public AEAD {
 public:
  // `ctx` must already have its cipher and key set, as newEVPAEAD leaves it.
  explicit EVPAEAD(ContextPtr ctx) : ctx_(std::move(ctx)) {}

  size_t NonceSize() const override { return kNonceSize; }
  size_t Overhead() const override { return kTagSize; }

  Result<size_t> SealTo(ConstBytes nonce, ConstBytes plaintext, Bytes out) override {
    // OpenSSL gets the nonce as a bare pointer, so a shorter one would be read past its end.
    if (nonce.size() != kNonceSize) return Fail(Error::New("cipher: incorrect nonce length given to AEAD"));
    // EVP takes lengths as int. Testing that limit first also keeps the addition of the tag size
    // from overflowing.
    if (plaintext.size() > INT_MAX || out.size() < plaintext.size() + kTagSize) return Fail(ErrShortBuffer());
    if (partlyOverlapping(plaintext, out, plaintext.size() + kTagSize)) return Fail(ErrInvalidOverlap());
    uint8_t* data = out.data();
    int n = static_cast<int>(plaintext.size());
    // Stays 0 for an empty plaintext, which skips the update and yields just the 16-byte tag.
    int done = 0;
    int final_out = 0;
    // Passing no cipher and no key keeps the key schedule; only the nonce
    // and the direction change.
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
        (n > 0 && EVP_CipherUpdate(ctx_.get(), data, &done, plaintext.data(), n) != 1) ||
        EVP_CipherFinal_ex(ctx_.get(), data + done, &final_out) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, data + plaintext.size()) != 1) {
      return Fail(OpenSSLError("seal"));
    }
    return plaintext.size() + kTagSize;
  }

  Result<size_t> OpenTo(ConstBytes nonce, ConstBytes sealed, Bytes out) override {
    if (nonce.size() != kNonceSize) return Fail(Error::New("cipher: incorrect nonce length given to AEAD"));
    // Testing for a whole tag first keeps the subtraction from wrapping: 15 bytes fail here, while
    // 16 are a tag with an empty plaintext.
    if (sealed.size() < kTagSize || sealed.size() - kTagSize > INT_MAX) return Fail(ErrAuthenticationFailed());
    size_t plaintext_size = sealed.size() - kTagSize;
    if (out.size() < plaintext_size) return Fail(ErrShortBuffer());
    // Only the plaintext length counts as written, because opening puts no tag into `out`.
    if (partlyOverlapping(sealed, out, plaintext_size)) return Fail(ErrInvalidOverlap());
    uint8_t* data = out.data();
    int n = static_cast<int>(plaintext_size);
    int done = 0;
    int final_out = 0;
    // The tag must be set before EVP_CipherFinal_ex, which compares it. When opening in place, the
    // update overwrites the ciphertext but stops short of the tag, so the tag is still intact when
    // it is read.
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
        (n > 0 && EVP_CipherUpdate(ctx_.get(), data, &done, sealed.data(), n) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
                            const_cast<uint8_t*>(sealed.data() + plaintext_size)) != 1) {
      return Fail(OpenSSLError("open"));
    }
    // When opening in place, the wipe below also destroys the ciphertext, so a failed block cannot
    // be tried again from the same buffer.
    if (EVP_CipherFinal_ex(ctx_.get(), data + done, &final_out) != 1) {
      // Unauthenticated plaintext must not be left where a caller might
      // mistake it for data.
      OPENSSL_cleanse(data, plaintext_size);
      // A mismatch is an ordinary outcome here; its entries must not linger in the thread's error
      // queue and be taken for the cause of a later failure.
      ERR_clear_error();
      return Fail(ErrAuthenticationFailed());
    }
    return plaintext_size;
  }

  // The nonce is left unset, as the next SealTo or OpenTo brings its own.
  Error Rekey(ConstBytes key) override {
    if (key.size() != static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx_.get()))) {
      return Error::New(fmt::format("invalid key size {}", key.size()));
    }
    // No cipher keeps the cipher and the context's memory; -1 keeps the direction.
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, key.data(), nullptr, -1, nullptr) != 1) {
      return OpenSSLError("EVP_CipherInit_ex2");
    }
    return {};
  }

 private:
  ContextPtr ctx_;
};

}  // namespace

Result<std::unique_ptr<AEAD>> newEVPAEAD(const EVP_CIPHER* cipher, ConstBytes key) {
  // Null means the caller's fetch failed; this has to come before the cipher is asked for its key
  // length.
  if (cipher == nullptr) return Fail(OpenSSLError("EVP_CIPHER_fetch"));
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) {
    return Fail(Error::New(fmt::format("invalid key size {}", key.size())));
  }
  ContextPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSSLError("EVP_CIPHER_CTX_new"));
  // Direction 1 is only a starting value, since SealTo and OpenTo each pass their own.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, 1, nullptr) != 1) {
    return Fail(OpenSSLError("EVP_CipherInit_ex2"));
  }
  return std::make_unique<EVPAEAD>(std::move(ctx));
}

}  // namespace corvane::shadowsocks
