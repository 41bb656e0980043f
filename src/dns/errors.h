#pragma once

#include "core/error.h"

namespace corvane::dns {

// The kinds of failure every resolver reports; callers tell them apart with
// Is().
const Error& ErrBadRequest();   // "request input is invalid"
const Error& ErrDial();         // "dial DNS resolver failed"
const Error& ErrSend();         // "send DNS message failed"
const Error& ErrReceive();      // "receive DNS message failed"
const Error& ErrBadResponse();  // "response message is invalid"

// "KIND: CAUSE", matching both `kind` and whatever `wrapped` matches.
Error nestedError(const Error& kind, const Error& wrapped);

}  // namespace corvane::dns
