#pragma once

#include <string>

namespace corvane::websocket {

// "Corvane (OS; ARCH; TOOLCHAIN)" for the build at hand, e.g.
// "Corvane (linux; amd64; gcc 12.2.0)".
std::string UserAgent();

}  // namespace corvane::websocket
