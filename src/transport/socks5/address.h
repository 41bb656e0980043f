#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.h"

namespace corvane::socks5 {

inline constexpr uint8_t addrTypeIPv4 = 1;
inline constexpr uint8_t addrTypeDomainName = 3;
inline constexpr uint8_t addrTypeIPv6 = 4;

// A SOCKS address as a server sent it: a name, or an IP when there is no name.
struct address {
  std::string Name;
  std::optional<boost::asio::ip::address> IP;
  uint16_t Port = 0;
};

// Appends "host:port" in the SOCKS encoding; `buffer` is unchanged on failure.
Error appendSOCKS5Address(std::vector<uint8_t>& buffer, std::string_view hostport);

// Reads one SOCKS address, field by field and no further, so the stream is
// left at the first byte after it.
Task<Result<address>> readAddr(Reader& reader);

// Decodes the SOCKS address at the start of `data` and moves `data` past it.
// Fails exactly as readAddr would on a stream holding just these bytes.
Result<address> parseAddr(ConstBytes& data);

// "host:port" of `addr` (brackets around an IPv6 host); empty for none.
std::string addrToString(const std::optional<address>& addr);

}  // namespace corvane::socks5
