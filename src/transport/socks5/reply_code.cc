/*
 * Maps each possible reply byte to one lasting error value. ReplyCode builds the table on its
 * first call and hands out references into it, and the named functions are fixed entries of the
 * same table, so both ways of asking for a code give the same object.
 */
#include "transport/socks5/reply_code.h"

#include <array>
#include <string>

namespace corvane::socks5 {

namespace {
std::string ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      // Codes without a text keep their number: 9 reads as "reply code 9".
      return "reply code " + std::to_string(code);
  }
}

std::array<Error, 256> MakeReplyCodes() {
  std::array<Error, 256> codes;
  // The counter is wider than a byte, since a uint8_t would wrap from 255 to 0 and never end the
  // loop.
  for (size_t code = 0; code < codes.size(); ++code) codes[code] = Error::New(ReplyText(static_cast<uint8_t>(code)));
  return codes;
}
}  // namespace

const Error& ReplyCode(uint8_t code) {
  static const std::array<Error, 256> codes = MakeReplyCodes();
  // Any uint8_t is a valid index into 256 entries.
  return codes[code];
}

const Error& ErrGeneralServerFailure() { return ReplyCode(1); }
const Error& ErrConnectionNotAllowedByRuleset() { return ReplyCode(2); }
const Error& ErrNetworkUnreachable() { return ReplyCode(3); }
const Error& ErrHostUnreachable() { return ReplyCode(4); }
const Error& ErrConnectionRefused() { return ReplyCode(5); }
const Error& ErrTTLExpired() { return ReplyCode(6); }
const Error& ErrCommandNotSupported() { return ReplyCode(7); }
const Error& ErrAddressTypeNotSupported() { return ReplyCode(8); }

}  // namespace corvane::socks5
