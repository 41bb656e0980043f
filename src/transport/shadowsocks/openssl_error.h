#pragma once

#include <string_view>

#include "core/error.h"

namespace corvane::shadowsocks {

// Turns OpenSSL's error queue into an Error with OpenSSL's own text, and
// empties the queue so a later failure does not report a stale reason.
// `operation` names the call that failed, for when the queue is empty.
Error OpenSSLError(std::string_view operation);

}  // namespace corvane::shadowsocks
