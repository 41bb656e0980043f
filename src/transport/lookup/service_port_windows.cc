#include <winsock2.h>

#include "transport/lookup/service_port.h"

namespace corvane::transport {

// The entry getservbyname returns lives in storage of the calling thread
// until its next call there, so it is read at once.
std::optional<uint16_t> ServicePort(const std::string& name, const std::string& protocol) {
  const servent* found = ::getservbyname(name.c_str(), protocol.empty() ? nullptr : protocol.c_str());
  if (found == nullptr) return std::nullopt;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace corvane::transport
