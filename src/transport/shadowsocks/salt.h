#pragma once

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

// `prefix` followed by random bytes; "prefix is too long" if it does not fit.
SaltGeneratorPtr NewPrefixSaltGenerator(std::vector<uint8_t> prefix);

}  // namespace corvane::shadowsocks
