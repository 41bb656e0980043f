/*
 * Produces salts from OpenSSL's RAND_bytes through one helper, fillRandom, in three ways: wholly
 * random, random after a fixed prefix, or cut from a buffer filled in advance. A failed draw comes
 * back as an Error, and the salt must then not be used.
 */
#include "transport/shadowsocks/salt.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "transport/shadowsocks/openssl_error.h"

namespace corvane::shadowsocks {

namespace {

Error fillRandom(Bytes bytes) {
  if (bytes.empty()) return {};
  // RAND_bytes takes an int length, so a larger size would not survive the cast.
  if (bytes.size() > INT_MAX) return Error::New("salt too large for the random source");
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return OpenSSLError("RAND_bytes");
  return {};
}

class randomSaltGenerator final : public SaltGenerator {
 public:
  Error GetSalt(Bytes salt) const override { return fillRandom(salt); }
};

class prefixSaltGenerator final : public SaltGenerator {
 public:
  explicit prefixSaltGenerator(std::vector<uint8_t> prefix) : prefix_(std::move(prefix)) {}

  Error GetSalt(Bytes salt) const override {
    if (prefix_.size() > salt.size()) return Error::New("prefix is too long");
    std::copy(prefix_.begin(), prefix_.end(), salt.begin());
    return fillRandom(salt.subspan(prefix_.size()));
  }

 private:
  std::vector<uint8_t> prefix_;
};

}  // namespace

Error BufferedRandomSalts::GetSalt(Bytes salt) const {
  if (salt.size() > buffer_.size()) return fillRandom(salt);
  // Leftover bytes too few for a salt are dropped: 512 bytes give 21 salts of 24, and the last 8
  // are overwritten.
  if (buffer_.size() - used_ < salt.size()) {
    if (Error err = fillRandom(buffer_)) return err;
    // Reset only after a successful fill, so a failed one leaves the next call of this size to
    // draw again.
    used_ = 0;
  }
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(used_), salt.size(), salt.begin());
  used_ += salt.size();
  return {};
}

const SaltGeneratorPtr& RandomSaltGenerator() {
  static const SaltGeneratorPtr generator = std::make_shared<randomSaltGenerator>();
  return generator;
}

SaltGeneratorPtr NewPrefixSaltGenerator(std::vector<uint8_t> prefix) {
  return std::make_shared<prefixSaltGenerator>(std::move(prefix));
}

}  // namespace corvane::shadowsocks
