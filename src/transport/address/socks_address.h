#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::transport {

// The SOCKS address encoding used by SOCKS5 and inside Shadowsocks: a type
// byte (1 IPv4, 3 name, 4 IPv6), the address, and a big-endian port.
inline constexpr uint8_t kSocksAddrIPv4 = 1;
inline constexpr uint8_t kSocksAddrDomainName = 3;
inline constexpr uint8_t kSocksAddrIPv6 = 4;
inline constexpr size_t kMaxSocksAddressLength = 1 + 1 + 255 + 2;

using SocksAddressBytes = std::array<uint8_t, kMaxSocksAddressLength>;

// Writes the encoding of "host:port" to the start of `out`; returns its length.
Result<size_t> PutSocksAddress(SocksAddressBytes& out, std::string_view hostport);

// Writes the encoding of an IP address and port (IPv4-mapped IPv6 as IPv4)
// to the start of `out`; returns its length.
size_t PutSocksAddress(SocksAddressBytes& out, const boost::asio::ip::address& ip, uint16_t port);

// Appends the encoding of "host:port" to `out`; `out` is unchanged on failure.
Error AppendSocksAddress(std::vector<uint8_t>& out, std::string_view hostport);

// The length of the complete encoded address at the start of `data`, or 0 if
// `data` does not start with one (unknown type or too short).
size_t SocksAddressLength(ConstBytes data);

// "host:port" text of the encoded address at the start of `data`.
Result<std::string> SocksAddressString(ConstBytes data);

}  // namespace corvane::transport
