#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace corvane {

// The code point at the start of `text` (not empty) and its length in bytes.
// Anything that is not the shortest encoding of a Unicode scalar value reads
// as U+FFFD and one byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view text);

// Unicode white space: the ASCII blanks, U+0085, U+00A0 and the spaces and
// separators beyond Latin-1.
bool IsSpace(char32_t rune);

// `text` without white space at either end.
std::string_view TrimSpace(std::string_view text);

// A signed 64-bit decimal integer with an optional "+" or "-" and nothing
// else around it, as option texts such as "tlsfrag:-5" carry it. Fails with
// `parsing "TEXT": invalid syntax` or `parsing "TEXT": value out of range`.
Result<int64_t> ParseDecimalInt64(std::string_view text);

}  // namespace corvane
