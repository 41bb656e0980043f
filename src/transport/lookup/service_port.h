#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::transport {

// The port the system's services database gives the service `name` for
// `protocol` ("tcp", "udp", or empty for any); nullopt when it has none.
std::optional<uint16_t> ServicePort(const std::string& name, const std::string& protocol);

}  // namespace corvane::transport
