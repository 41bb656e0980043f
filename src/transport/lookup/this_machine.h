#pragma once

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::transport {

// A host name looked up on this machine must not lead back to it: a page on
// a domain that answers with 127.0.0.1 ("DNS rebinding") would otherwise read,
// through the proxy, services that listen only on this machine's loopback.
// An IP literal is dialed as given, and so is `localhost`: the user named
// them.
//
// The error of a name that resolved to nothing but such addresses.
const Error& ErrResolvesToThisMachine();  // "host name resolves to a loopback or unspecified address"

// Loopback (127.0.0.0/8, ::1) or unspecified (0.0.0.0, ::), also in the
// IPv4-mapped form (::ffff:127.0.0.1): a connection to any of them stays on
// this machine.
bool IsThisMachine(const boost::asio::ip::address& ip);

// `localhost` in any case, with or without the final dot.
bool IsLocalhost(std::string_view host);

// Drops from `found`, what `host` resolved to, the addresses of this machine
// (`ipOf` gives each entry's address), unless `host` is localhost; fails with
// ErrResolvesToThisMachine when that leaves none.
template <typename Entry, typename IPOf>
Error DropThisMachine(std::string_view host, std::vector<Entry>& found, IPOf ipOf) {
  if (IsLocalhost(host)) return {};
  size_t dropped = std::erase_if(found, [&](const Entry& entry) { return IsThisMachine(ipOf(entry)); });
  if (dropped > 0 && found.empty()) return ErrResolvesToThisMachine();
  return {};
}

}  // namespace corvane::transport
