#include "helper/duration.h"

#include <cstdint>
#include <optional>

namespace corvane::helper {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

Error InvalidDuration(std::string_view text) { return Errorf("time: invalid duration {:?}", text); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit; nullopt for an unknown unit.
std::optional<uint64_t> UnitScale(std::string_view unit) {
  if (unit == "ns") return 1;
  // Both the micro sign (U+00B5) and the Greek mu (U+03BC) are common.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

// Consumes leading digits; nullopt when the value exceeds kMaxMagnitude.
std::optional<uint64_t> LeadingInt(std::string_view& text) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (value > kMaxMagnitude / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > kMaxMagnitude) return std::nullopt;
  }
  text.remove_prefix(i);
  return value;
}

struct Fraction {
  uint64_t digits = 0;
  double scale = 1;
};

// Consumes the digits after a decimal point. Digits beyond what fits are
// dropped: they are below a nanosecond of any unit.
Fraction LeadingFraction(std::string_view& text) {
  Fraction fraction;
  bool overflow = false;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (overflow) continue;
    if (fraction.digits > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t next = fraction.digits * 10 + static_cast<uint64_t>(text[i] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    fraction.digits = next;
    fraction.scale *= 10;
  }
  text.remove_prefix(i);
  return fraction;
}

// Puts the fraction digits of value / 10^precision in front of `out`, without
// trailing zeros and without the point when all are zero; returns the
// integer part.
uint64_t PowerOfTen(int exponent) {
  uint64_t power = 1;
  for (int i = 0; i < exponent; ++i) power *= 10;
  return power;
}

// The last `precision` decimal digits of `value` as a fraction (".25"),
// trailing zeros dropped; empty when they are all zero.
std::string FractionText(uint64_t value, int precision) {
  uint64_t digits = value % PowerOfTen(precision);
  if (digits == 0) return "";
  std::string text = fmt::format(".{:0{}}", digits, precision);
  text.erase(text.find_last_not_of('0') + 1);
  return text;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration::zero();
  if (text.empty()) return Fail(InvalidDuration(original));

  uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && !IsDigit(text[0])) return Fail(InvalidDuration(original));
    size_t before = text.size();
    std::optional<uint64_t> whole = LeadingInt(text);
    if (!whole) return Fail(InvalidDuration(original));
    bool has_whole = text.size() != before;
    Fraction fraction;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      before = text.size();
      fraction = LeadingFraction(text);
      has_fraction = text.size() != before;
    }
    if (!has_whole && !has_fraction) return Fail(InvalidDuration(original));

    size_t unit_end = 0;
    while (unit_end < text.size() && text[unit_end] != '.' && !IsDigit(text[unit_end])) ++unit_end;
    if (unit_end == 0) return Fail(Errorf("time: missing unit in duration {:?}", original));
    std::string_view unit = text.substr(0, unit_end);
    text.remove_prefix(unit_end);
    std::optional<uint64_t> scale = UnitScale(unit);
    if (!scale) return Fail(Errorf("time: unknown unit {:?} in duration {:?}", unit, original));

    if (*whole > kMaxMagnitude / *scale) return Fail(InvalidDuration(original));
    uint64_t value = *whole * *scale;
    if (fraction.digits > 0) {
      value +=
          static_cast<uint64_t>(static_cast<double>(fraction.digits) * (static_cast<double>(*scale) / fraction.scale));
      if (value > kMaxMagnitude) return Fail(InvalidDuration(original));
    }
    total += value;
    if (total > kMaxMagnitude) return Fail(InvalidDuration(original));
  }
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return Fail(InvalidDuration(original));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration duration) {
  const int64_t count = duration.count();
  if (count == 0) return "0s";
  const std::string_view sign = count < 0 ? "-" : "";
  // Unsigned negation keeps INT64_MIN exact.
  const uint64_t magnitude = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  if (magnitude < 1'000'000'000) {
    // Under a second: the largest unit that keeps an integer part, e.g. 1.2ms.
    auto [unit, precision] = magnitude < 1'000       ? std::pair{"ns", 0}
                             : magnitude < 1'000'000 ? std::pair{"\u00b5s", 3}
                                                     : std::pair{"ms", 6};
    return fmt::format("{}{}{}{}", sign, magnitude / PowerOfTen(precision), FractionText(magnitude, precision), unit);
  }
  const uint64_t seconds = magnitude / 1'000'000'000;
  const uint64_t minutes = seconds / 60;
  const uint64_t hours = minutes / 60;
  std::string tail = fmt::format("{}{}s", seconds % 60, FractionText(magnitude, 9));
  if (hours > 0) return fmt::format("{}{}h{}m{}", sign, hours, minutes % 60, tail);
  if (minutes > 0) return fmt::format("{}{}m{}", sign, minutes, tail);
  return fmt::format("{}{}", sign, tail);
}

}  // namespace corvane::helper
