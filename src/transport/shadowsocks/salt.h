#pragma once

#include <array>
#include <memory>
#include <vector>

#include "core/result.h"

namespace corvane::shadowsocks {

// Fills the salt that opens a stream direction or a datagram.
class SaltGenerator {
 public:
  virtual ~SaltGenerator() = default;
  virtual Error GetSalt(Bytes salt) const = 0;
};

using SaltGeneratorPtr = std::shared_ptr<const SaltGenerator>;

// Cryptographically secure random bytes; the default of every writer.
const SaltGeneratorPtr& RandomSaltGenerator();

// Random salts drawn from the same source as RandomSaltGenerator, many at a
// time: a datagram socket needs one per datagram, and one draw of many salts
// costs about as much as a draw of one. Belongs to one task at a time.
class BufferedRandomSalts final : public SaltGenerator {
 public:
  Error GetSalt(Bytes salt) const override;

 private:
  static constexpr size_t kBufferSize = 512;
  mutable std::array<uint8_t, kBufferSize> buffer_{};
  mutable size_t used_ = kBufferSize;
};

// `prefix` followed by random bytes; "prefix is too long" if it does not fit.
SaltGeneratorPtr NewPrefixSaltGenerator(std::vector<uint8_t> prefix);

}  // namespace corvane::shadowsocks
