#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "transport/net_addr.h"

namespace corvane::transport {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port"; brackets are removed.
Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 literal without a zone; nothing else.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text);

// The standard text of an IP: dotted IPv4, RFC 5952 IPv6 (lower-case hex, the
// longest run of two or more zero groups shortened, IPv4-mapped as ::ffff:a.b.c.d).
std::string IPString(const boost::asio::ip::address& ip);

// Port number of a decimal text or a service name of `network`'s protocol.
Result<uint16_t> LookupPort(std::string_view network, std::string_view service);

// An IP address with a port, reported as network "tcp" or "udp".
class IPNetAddr final : public NetAddr {
 public:
  IPNetAddr(std::string network, boost::asio::ip::address ip, uint16_t port)
      : network_(std::move(network)), ip_(std::move(ip)), port_(port) {}
  std::string Network() const override { return network_; }
  std::string String() const override;
  const boost::asio::ip::address& IP() const { return ip_; }
  uint16_t Port() const { return port_; }

 private:
  std::string network_;
  boost::asio::ip::address ip_;
  uint16_t port_;
};

NetAddrPtr MakeTCPAddr(const boost::asio::ip::tcp::endpoint& endpoint);
NetAddrPtr MakeUDPAddr(const boost::asio::ip::udp::endpoint& endpoint);

// A host name with a port, kept exactly as written.
class domainAddr final : public NetAddr {
 public:
  domainAddr(std::string network, std::string address) : network_(std::move(network)), address_(std::move(address)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return address_; }

 private:
  std::string network_;
  std::string address_;
};

// Turns "host:port" into an address of `network`: an IP literal becomes an
// IPNetAddr (only for "tcp" and "udp"), a name a domainAddr.
Result<NetAddrPtr> MakeNetAddr(std::string_view network, std::string_view address);

}  // namespace corvane::transport
