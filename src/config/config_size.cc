/*
 * Bounds a config text first by bytes, then by parts, without parsing it.
 */
#include "config/config_size.h"

#include <algorithm>

namespace corvane::config {

Error CheckConfigSize(std::string_view config_text) {
  if (config_text.size() > kMaxConfigBytes) {
    return Errorf("config is {} bytes long, more than {}", config_text.size(), kMaxConfigBytes);
  }
  // Separators are counted, so an empty text is one part and 15 bars, making 16 parts, still pass.
  size_t parts = std::ranges::count(config_text, '|') + 1;
  if (parts > kMaxConfigParts) return Errorf("config has {} parts, more than {}", parts, kMaxConfigParts);
  return {};
}

}  // namespace corvane::config
