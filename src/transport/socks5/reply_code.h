#pragma once

#include <cstdint>

#include "core/error.h"

namespace corvane::socks5 {

// A refusal by the server is the dial's error itself, one value per reply
// code, so a caller tests for a particular code by comparing with Is().
const Error& ReplyCode(uint8_t code);

const Error& ErrGeneralServerFailure();           // 1
const Error& ErrConnectionNotAllowedByRuleset();  // 2
const Error& ErrNetworkUnreachable();             // 3
const Error& ErrHostUnreachable();                // 4
const Error& ErrConnectionRefused();              // 5
const Error& ErrTTLExpired();                     // 6
const Error& ErrCommandNotSupported();            // 7
const Error& ErrAddressTypeNotSupported();        // 8

}  // namespace corvane::socks5
