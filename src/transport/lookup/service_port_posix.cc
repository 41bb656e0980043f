/*
 * Looks a service up with the reentrant getservbyname_r, keeping the entry and its strings in
 * local storage.
 */
#include <netdb.h>

#include <array>

#include "transport/lookup/service_port.h"

namespace corvane::transport {

std::optional<uint16_t> ServicePort(const std::string& name, const std::string& protocol) {
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  getservbyname_r(name.c_str(), protocol.empty() ? nullptr : protocol.c_str(), &entry, scratch.data(), scratch.size(),
                  &found);
  if (found == nullptr) return std::nullopt;
  // s_port is in network order: on a little-endian machine port 80 reads as 20480 until swapped.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace corvane::transport
