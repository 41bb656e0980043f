/*
 * Builds the hop-limit calls for one TCP connection, taking the IP version from its local address
 * text and fixing it in two callbacks.
 */
#include "transport/disorder/tcp_options.h"

#include "transport/address/address.h"

namespace corvane::disorder {

Result<IPVersion> localIPVersion(std::string_view localAddress) {
  auto split = transport::SplitHostPort(localAddress);
  if (!split) return Fail(split.error());
  // An IPv6 address may carry its zone (link-local addresses do), which on
  // Windows is a number and elsewhere an interface name.
  std::string_view host = split->host;
  // Without a zone this is npos, and the substr below then takes the whole host.
  size_t zone = host.find('%');
  auto ip = transport::ParseIP(host.substr(0, zone));
  bool zoneFits = zone == std::string_view::npos || (ip && ip->is_v6() && zone + 1 < host.size());
  if (!ip || !zoneFits) return Fail(Errorf("address is not IPv4 or IPv6 ({})", localAddress));
  return ip->is_v4() ? IPVersion::kIPv4 : IPVersion::kIPv6;
}

Result<hopLimitOption> newHopLimit(const std::shared_ptr<transport::TCPConn>& conn) {
  auto version = localIPVersion(conn->LocalAddr()->String());
  if (!version) return Fail(version.error());
  IPVersion ip = *version;
  // Both callbacks hold a shared pointer to the connection, so its socket object outlives any use
  // of them.
  return hopLimitOption{
      .hopLimit = [conn, ip] { return getHopLimit(conn->Socket(), ip); },
      .setHopLimit = [conn, ip](int hopLimit) { return setHopLimit(conn->Socket(), ip, hopLimit); },
  };
}

Result<TCPOptionsPtr> NewTCPOptions(const std::shared_ptr<transport::TCPConn>& conn) {
  auto option = newHopLimit(conn);
  if (!option) return Fail(option.error());
  return std::make_shared<tcpOptions>(std::move(*option));
}

}  // namespace corvane::disorder
