/*
 * Tells addresses and names that mean this machine from others, for filtering what a host name
 * resolved to.
 */
#include "transport/lookup/this_machine.h"

#include <boost/algorithm/string/predicate.hpp>

namespace corvane::transport {

namespace ip = boost::asio::ip;

const Error& ErrResolvesToThisMachine() {
  static const Error err = Error::New("host name resolves to a loopback or unspecified address");
  return err;
}

bool IsThisMachine(const ip::address& address) {
  if (address.is_v6()) {
    ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return IsThisMachine(ip::make_address_v4(ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified();
  }
  return address.to_v4().is_loopback() || address.to_v4().is_unspecified();
}

bool IsLocalhost(std::string_view host) {
  // Drops one dot only: "localhost.." does not match.
  if (host.ends_with('.')) host.remove_suffix(1);
  return boost::algorithm::iequals(host, "localhost");
}

}  // namespace corvane::transport
