// The SOCKS address codec: the input is read both as an encoded address and
// as "host:port" text, and each direction must agree with the other.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "transport/address/socks_address.h"

using namespace corvane;
using namespace corvane::transport;

namespace {

// Encodes `text`; what encodes must decode to exactly one whole address.
std::vector<uint8_t> EncodeChecked(std::string_view text) {
  std::vector<uint8_t> encoded;
  if (AppendSocksAddress(encoded, text)) {
    FUZZ_CHECK(encoded.empty());
    return encoded;
  }
  FUZZ_CHECK(SocksAddressLength(encoded) == encoded.size());
  FUZZ_CHECK(encoded.size() <= kMaxSocksAddressLength);
  FUZZ_CHECK(SocksAddressString(encoded).has_value());
  return encoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ConstBytes input(data, size);
  EncodeChecked(std::string_view(reinterpret_cast<const char*>(data), size));

  size_t length = SocksAddressLength(input);
  auto decoded = SocksAddressString(input);
  FUZZ_CHECK(decoded.has_value() == (length != 0));
  if (!decoded) return 0;
  // Text from a decoded address may normalise once (a name that is an IP
  // literal becomes that IP), and is stable from then on.
  std::vector<uint8_t> once = EncodeChecked(*decoded);
  if (once.empty()) return 0;
  std::string normal = *SocksAddressString(once);
  std::vector<uint8_t> twice = EncodeChecked(normal);
  FUZZ_CHECK(twice == once);
  return 0;
}
