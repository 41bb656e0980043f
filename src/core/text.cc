/*
 * Decodes UTF-8 strictly, trims white space on top of that decoder, and parses integers. Trimming
 * returns a view into the caller's text, so nothing is copied and the text must outlive the
 * result.
 */
#include "core/text.h"

#include <charconv>
#include <cstdint>

namespace corvane {

// Reads `text[0]` unchecked, hence the need for a non-empty text. E2 82 AC gives 0x2, then 0x82,
// then 0x20AC, with length 3.
std::pair<char32_t, size_t> DecodeRune(std::string_view text) {
  constexpr std::pair<char32_t, size_t> kInvalid{0xFFFD, 1};
  auto lead = static_cast<uint8_t>(text[0]);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  char32_t rune = 0;
  uint8_t low = 0x80;   // range of the second byte, narrowed for the leads
  uint8_t high = 0xBF;  // that could otherwise encode overlong forms, UTF-16 surrogates or > U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
    // and by F5 and above.
    return kInvalid;
  }
  if (text.size() < length) return kInvalid;
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<uint8_t>(text[i]);
    if (next < low || next > high) return kInvalid;
    // The narrowed range applies to the second byte only; later ones may be any continuation byte.
    low = 0x80;
    high = 0xBF;
    rune = rune << 6 | (next & 0x3F);
  }
  return {rune, length};
}

bool IsSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    auto [rune, length] = DecodeRune(text);
    if (!IsSpace(rune)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last code point starts at most three continuation bytes back.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    auto [rune, length] = DecodeRune(text.substr(start));
    // The decoded code point must end exactly at the end of the text. In "a" followed by a stray
    // 0x80, `start` moves back to "a", whose length 1 falls short, so trimming stops.
    if (start + length != text.size() || !IsSpace(rune)) break;
    text.remove_suffix(length);
  }
  return text;
}

Result<int64_t> ParseDecimalInt64(std::string_view text) {
  auto failure = [text](std::string_view reason) { return Fail(Errorf("parsing {:?}: {}", text, reason)); };
  std::string_view digits = text;
  // from_chars takes a "-" but not a "+"; after a "+" only digits may follow.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // Without this, "+-5" would parse as -5.
    if (digits.starts_with('-')) return failure("invalid syntax");
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the range, so an overlong number followed by other characters is a syntax error.
  // Empty text also ends here.
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) return failure("invalid syntax");
  if (ec == std::errc::result_out_of_range) return failure("value out of range");
  return value;
}

}  // namespace corvane
