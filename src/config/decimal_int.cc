/*
 * Reads a whole text as a signed 64-bit integer, telling bad syntax from overflow.
 */
#include "config/decimal_int.h"

#include <charconv>

namespace corvane::config {

Result<int64_t> ParseDecimalInt(std::string_view text) {
  auto failure = [text](std::string_view reason) { return Fail(Errorf("parsing {:?}: {}", text, reason)); };
  std::string_view digits = text;
  // from_chars takes a minus sign only.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // Without this check "+-5" would lose its plus and parse as -5.
    if (digits.starts_with('-')) return failure("invalid syntax");
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Leftover characters are tested before the range, so an overlong number followed by "x" counts
  // as invalid syntax.
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) return failure("invalid syntax");
  if (ec == std::errc::result_out_of_range) return failure("value out of range");
  return value;
}

}  // namespace corvane::config
