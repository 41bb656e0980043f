/*
 * Judges by size, prefix and a few marker characters whether text could be a key, without parsing
 * it.
 */
#include "helper/access_key.h"

#include <array>

#include "config/config_size.h"
#include "core/text.h"

namespace corvane::helper {

Error validateAccessKey(std::string_view key) {
  // Trimmed first, so surrounding space counts towards neither size nor prefix.
  key = TrimSpace(key);
  if (Error tooLarge = config::CheckConfigSize(key)) return tooLarge;
  constexpr std::array<std::string_view, 3> kPrefixes = {"ss://", "http://", "https://"};
  for (std::string_view prefix : kPrefixes) {
    if (key.starts_with(prefix)) return {};
  }
  if (key.find_first_of(":|@") != std::string_view::npos) return {};
  return Error::New("unrecognized format");
}

}  // namespace corvane::helper
