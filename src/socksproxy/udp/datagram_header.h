#pragma once

#include <optional>

#include "core/result.h"
#include "transport/address/socks_address.h"
#include "transport/net_addr.h"

namespace corvane::socksproxy {

// Room in front of an answer's payload for the header that names its source:
// reserved bytes, fragment number and the longest address.
inline constexpr size_t kDatagramHeaderRoom = 3 + transport::kMaxSocksAddressLength;

struct ClientDatagram {
  // The encoded target address, type byte first.
  ConstBytes target;
  ConstBytes payload;
};

// Splits a datagram from the client into its target and payload. A
// fragment (number not 0), a short header or an unknown address type gives
// nothing: such a datagram is dropped. The reserved bytes are not checked.
std::optional<ClientDatagram> ParseClientDatagram(ConstBytes datagram);

// Writes the header naming `source` into the room just before the payload,
// which starts at `buffer[kDatagramHeaderRoom]`, and gives the whole datagram.
// Empty when `source` has no encoding (a name over 255 bytes).
ConstBytes PutAnswerHeader(Bytes buffer, size_t payload_size, const transport::NetAddr& source);

}  // namespace corvane::socksproxy
