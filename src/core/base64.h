#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

// Strict RFC 4648 base64 in the two forms access keys use. Decoding accepts
// only the canonical encoding: no line breaks or blanks, no misplaced or
// missing padding, and no stray bits in the last character, so one byte
// string has exactly one accepted text.
//
// A failed decode reports "illegal base64 data at input byte N", where N is
// the offset of the first byte that no valid encoding could hold at that
// place, or the length of the input when it ends where it cannot end.
namespace corvane::base64 {

// Standard alphabet ("+", "/") with "=" padding (RFC 4648 section 4).
std::string EncodeStd(ConstBytes data);
std::string EncodeStd(std::string_view data);
Result<std::string> DecodeStd(std::string_view text);

// URL-safe alphabet ("-", "_") without padding (RFC 4648 section 5).
std::string EncodeRawURL(ConstBytes data);
std::string EncodeRawURL(std::string_view data);
Result<std::string> DecodeRawURL(std::string_view text);

}  // namespace corvane::base64
