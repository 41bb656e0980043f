#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::helper {

using Duration = std::chrono::nanoseconds;

// Reads durations the way the parent application writes them: an optional
// sign, then one or more decimal numbers (with an optional fraction) each
// followed by a unit of ns, us, µs, ms, s, m or h, such as "1h30m" or "1.5s".
// A bare "0" is accepted too.
Result<Duration> ParseDuration(std::string_view text);

// The inverse of ParseDuration in its shortest usual form: "6s", "500ms",
// "1m30s", "1h0m0s", "1.5µs", "0s".
std::string FormatDuration(Duration duration);

}  // namespace corvane::helper
