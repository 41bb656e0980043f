/*
 * Converts between address text and NetAddr objects. MakeNetAddr runs the parsing: SplitHostPort
 * cuts the text, LookupPort turns the port into a number, and ParseIP decides between an IP
 * address and a name. IPString and JoinHostPort produce the text form again.
 */
#include "transport/address/address.h"

#include <array>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <charconv>

#include "transport/lookup/service_port.h"

namespace corvane::transport {

namespace {
Error AddrError(std::string_view address, std::string_view why) { return Errorf("address {}: {}", address, why); }
}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Fail(AddrError(hostport, kMissingPort));
  std::string_view host;
  size_t open_from = 0;
  size_t close_from = 0;
  // A colon was found above, so the text is not empty and front() is valid.
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(AddrError(hostport, kMissingPort));
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but a later
    // one too, so it has too many; in "[::1]80" the last colon lies inside the brackets, so the
    // port is missing.
    if (end + 1 != colon) {
      return Fail(AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail(AddrError(hostport, kTooManyColons));
  }
  // For a bracketed host the searches start just past the accepted '[' and ']', so a second
  // bracket is still caught. Otherwise both start at 0 and no bracket is allowed.
  if (hostport.find('[', open_from) != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', close_from) != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

// The URL grammar's strict forms: the system's own parsers differ (Windows
// takes brackets and a port after the address, for one).
std::optional<boost::asio::ip::address> ParseIP(std::string_view text) {
  if (auto v4 = boost::urls::parse_ipv4_address(text)) return boost::asio::ip::address_v4(v4->to_bytes());
  if (auto v6 = boost::urls::parse_ipv6_address(text)) return boost::asio::ip::address_v6(v6->to_bytes());
  return std::nullopt;
}

Result<uint16_t> LookupPort(std::string_view network, std::string_view service) {
  if (service.empty()) return uint16_t{0};  // "host:" means any port
  unsigned value = 0;
  // On overflow from_chars still consumes all the digits, so "99999999999" reaches the end and is
  // reported as an invalid port rather than looked up as a service name. "80x" stops early and
  // goes to the lookup.
  auto [end, ec] = std::from_chars(service.data(), service.data() + service.size(), value);
  if (!service.empty() && end == service.data() + service.size()) {
    if (ec == std::errc() && value <= 65535) return static_cast<uint16_t>(value);
    return Fail(AddrError(service, "invalid port"));
  }
  std::string proto;
  if (network.starts_with("tcp")) proto = "tcp";
  if (network.starts_with("udp")) proto = "udp";
  auto port = ServicePort(std::string(service), proto);
  if (!port) return Fail(Errorf("lookup {}/{}: unknown port", network, service));
  return *port;
}

std::string IPString(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  auto v6 = ip.to_v6();
  // Must come before the group formatting, which would print the IPv4 part as two hex groups.
  if (v6.is_v4_mapped())
    return "::ffff:" + boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < groups.size(); ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The first longest run of at least two zero groups becomes "::".
  size_t best_start = groups.size(), best_length = 1;
  for (size_t i = 0; i < groups.size();) {
    size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs, and starting from 1 leaves a single zero
    // group alone. Groups 2001:db8:0:0:1:0:0:1 have runs of two at 2 and 5; the one at 2 wins,
    // giving 2001:db8::1:0:0:1.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i makes the last step past the run. Without a run best_start stays 8,
      // which i never reaches here.
      i += best_length - 1;
      continue;
    }
    // No separator at the very start or right after "::", which already ends in a colon.
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string IPNetAddr::String() const { return JoinHostPort(IPString(ip_), std::to_string(port_)); }

NetAddrPtr MakeTCPAddr(const boost::asio::ip::tcp::endpoint& endpoint) {
  return std::make_shared<IPNetAddr>("tcp", endpoint.address(), endpoint.port());
}

NetAddrPtr MakeUDPAddr(const boost::asio::ip::udp::endpoint& endpoint) {
  return std::make_shared<IPNetAddr>("udp", endpoint.address(), endpoint.port());
}

Result<NetAddrPtr> MakeNetAddr(std::string_view network, std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  auto port = LookupPort(network, split->port);
  if (!port) return Fail(port.error());
  if (auto ip = ParseIP(split->host)) {
    if (network != "tcp" && network != "udp") return Fail(Errorf("unknown network {}", network));
    return std::make_shared<IPNetAddr>(std::string(network), *ip, *port);
  }
  // The port is written back as a number, so "name:" becomes "name:0". A host with a zone is not
  // accepted by ParseIP, so it also lands here and JoinHostPort restores its brackets.
  return std::make_shared<domainAddr>(std::string(network), JoinHostPort(split->host, std::to_string(*port)));
}

}  // namespace corvane::transport
