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
uint64_t PrependFraction(std::string& out, uint64_t value, int precision) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    char digit = static_cast<char>('0' + value % 10);
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    value /= 10;
  }
  if (significant) out.insert(0, "." + digits);
  return value;
}

void PrependInt(std::string& out, uint64_t value) { out.insert(0, std::to_string(value)); }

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
  const bool negative = count < 0;
  // Unsigned negation keeps INT64_MIN exact.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  std::string out;
  if (magnitude < 1'000'000'000) {
    // Under a second: the largest unit that keeps an integer part, e.g. 1.2ms.
    int precision = 0;
    if (magnitude < 1'000) {
      out = "ns";
    } else if (magnitude < 1'000'000) {
      out = "\u00b5s";
      precision = 3;
    } else {
      out = "ms";
      precision = 6;
    }
    magnitude = PrependFraction(out, magnitude, precision);
    PrependInt(out, magnitude);
  } else {
    out = "s";
    uint64_t seconds = PrependFraction(out, magnitude, 9);
    PrependInt(out, seconds % 60);
    uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      out.insert(0, "m");
      PrependInt(out, minutes % 60);
      uint64_t hours = minutes / 60;
      if (hours > 0) {
        out.insert(0, "h");
        PrependInt(out, hours);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace corvane::helper
