#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace corvane::config {

// The largest chain built from a text that comes from outside: a "Transport"
// header, or an access key. Real keys have a handful of parts and a few
// hundred bytes; every part costs memory and work to build, so a text of
// thousands of parts would be a way to exhaust the proxy.
inline constexpr size_t kMaxConfigParts = 16;
inline constexpr size_t kMaxConfigBytes = 4096;

// Fails, saying which bound, when `config_text` is longer than
// kMaxConfigBytes or has more than kMaxConfigParts parts.
Error CheckConfigSize(std::string_view config_text);

}  // namespace corvane::config
