#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace corvane::config {

// A decimal integer with an optional sign, as option texts such as
// "disorder:1" carry it. Fails with `parsing "TEXT": invalid syntax` or
// `parsing "TEXT": value out of range`.
Result<int64_t> ParseDecimalInt(std::string_view text);

}  // namespace corvane::config
