#include "core/base64.h"

#include <array>
#include <cstdint>

namespace corvane::base64 {

namespace {

struct Alphabet {
  std::string_view symbols;  // 64 symbols, value order
  bool padded;
  std::array<int8_t, 256> values{};  // -1 for bytes outside the alphabet
};

constexpr Alphabet MakeAlphabet(std::string_view symbols, bool padded) {
  Alphabet alphabet{symbols, padded};
  alphabet.values.fill(-1);
  for (size_t i = 0; i < symbols.size(); ++i) {
    alphabet.values[static_cast<uint8_t>(symbols[i])] = static_cast<int8_t>(i);
  }
  return alphabet;
}

constexpr Alphabet kStd = MakeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Alphabet kRawURL = MakeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

std::string Encode(ConstBytes data, const Alphabet& alphabet) {
  auto symbol = [&](uint32_t group, int shift) { return alphabet.symbols[(group >> shift) & 0x3F]; };
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t group = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += {symbol(group, 18), symbol(group, 12), symbol(group, 6), symbol(group, 0)};
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t group = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
  out += {symbol(group, 18), symbol(group, 12)};
  if (rest == 2) out += symbol(group, 6);
  if (alphabet.padded) out.append(3 - rest, '=');
  return out;
}

Error IllegalAt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

Result<std::string> Decode(std::string_view text, const Alphabet& alphabet) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int count = 0;
  size_t end = 0;
  for (; end < text.size(); ++end) {
    int8_t value = alphabet.values[static_cast<uint8_t>(text[end])];
    if (value < 0) break;
    group = group << 6 | static_cast<uint32_t>(value);
    if (++count == 4) {
      out += {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
      group = 0;
      count = 0;
    }
  }
  // What is left is a group of 0 to 3 symbols ending at `end`. A group of one
  // symbol cannot hold a whole byte, and nothing but padding may follow a
  // partial group.
  if (count == 0 || count == 1) {
    if (count == 0 && end == text.size()) return out;
    return Fail(IllegalAt(end));
  }
  // Two symbols carry one byte and four spare bits, three carry two bytes and
  // two spare bits. Spare bits that are not zero would let several texts
  // stand for the same bytes.
  uint32_t spare = count == 2 ? 0xF : 0x3;
  if ((group & spare) != 0) return Fail(IllegalAt(end));
  if (alphabet.padded) {
    size_t padding = 4 - static_cast<size_t>(count);
    for (size_t at = end; at < end + padding; ++at) {
      if (at == text.size() || text[at] != '=') return Fail(IllegalAt(at));
    }
    end += padding;
  }
  if (end != text.size()) return Fail(IllegalAt(end));
  if (count == 2) {
    out += static_cast<char>(group >> 4);
  } else {
    out += {static_cast<char>(group >> 10), static_cast<char>(group >> 2)};
  }
  return out;
}

ConstBytes AsBytes(std::string_view data) { return {reinterpret_cast<const uint8_t*>(data.data()), data.size()}; }

}  // namespace

std::string EncodeStd(ConstBytes data) { return Encode(data, kStd); }
std::string EncodeStd(std::string_view data) { return Encode(AsBytes(data), kStd); }
Result<std::string> DecodeStd(std::string_view text) { return Decode(text, kStd); }

std::string EncodeRawURL(ConstBytes data) { return Encode(data, kRawURL); }
std::string EncodeRawURL(std::string_view data) { return Encode(AsBytes(data), kRawURL); }
Result<std::string> DecodeRawURL(std::string_view text) { return Decode(text, kRawURL); }

}  // namespace corvane::base64
