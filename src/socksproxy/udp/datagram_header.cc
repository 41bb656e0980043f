/*
 * Takes the SOCKS5 UDP header off client datagrams and puts one on answers, leaving the payload
 * bytes where they are. Parsing gives views into the caller's datagram, so they are valid only as
 * long as it is.
 */
#include "socksproxy/udp/datagram_header.h"

#include <cstring>

#include "transport/address/address.h"

namespace corvane::socksproxy {

namespace {
constexpr size_t kFragmentOffset = 2;
constexpr size_t kAddressOffset = 3;
}  // namespace

std::optional<ClientDatagram> ParseClientDatagram(ConstBytes datagram) {
  if (datagram.size() <= kAddressOffset || datagram[kFragmentOffset] != 0) return std::nullopt;
  ConstBytes rest = datagram.subspan(kAddressOffset);
  size_t length = transport::SocksAddressLength(rest);
  if (length == 0) return std::nullopt;
  return ClientDatagram{rest.first(length), rest.subspan(length)};
}

ConstBytes PutAnswerHeader(Bytes buffer, size_t payload_size, const transport::NetAddr& source) {
  transport::SocksAddressBytes address;
  size_t length = 0;
  if (const auto* ip = dynamic_cast<const transport::IPNetAddr*>(&source)) {
    length = transport::PutSocksAddress(address, ip->IP(), ip->Port());
  } else if (auto put = transport::PutSocksAddress(address, source.String())) {
    length = *put;
  } else {
    return {};
  }
  // The header is right-aligned so that it ends where the payload starts. An IPv4 source encodes
  // to 7 bytes, so start is 10 bytes before the payload and the result is 10 + payload_size long.
  uint8_t* start = buffer.data() + kDatagramHeaderRoom - kAddressOffset - length;
  start[0] = start[1] = start[kFragmentOffset] = 0;
  std::memcpy(start + kAddressOffset, address.data(), length);
  return ConstBytes(start, kAddressOffset + length + payload_size);
}

}  // namespace corvane::socksproxy
