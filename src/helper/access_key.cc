#include "helper/access_key.h"

#include <array>

namespace corvane::helper {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

Error validateAccessKey(std::string_view key) {
  key = TrimSpace(key);
  constexpr std::array<std::string_view, 3> kPrefixes = {"ss://", "http://", "https://"};
  for (std::string_view prefix : kPrefixes) {
    if (key.starts_with(prefix)) return {};
  }
  if (key.find_first_of(":|@") != std::string_view::npos) return {};
  return Error::New("unrecognized format");
}

}  // namespace corvane::helper
