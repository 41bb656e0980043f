#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace corvane::websocket {

inline constexpr int CloseNormalClosure = 1000;
inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseNoStatusReceived = 1005;
inline constexpr int CloseAbnormalClosure = 1006;

// The end of a WebSocket connection as the reading side met it: the close
// frame's code and text, or 1006 when the connection ended without one
// (then `cause` says how, e.g. unexpected EOF).
Error newCloseError(int code, std::string_view text, Error cause = {});

// The close code carried by `err` or by an error it wraps; none for any
// other error.
std::optional<int> CloseCode(const Error& err);

}  // namespace corvane::websocket
