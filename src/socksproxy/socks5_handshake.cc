/*
 * Takes a SOCKS5 client through method negotiation and its request, and yields a command, target
 * and port. Each step asks HeadReader for exactly the next piece, because a count or type in one
 * piece sets the size of the next; bytes behind the request stay buffered. A malformed or
 * truncated message ends in an error without a reply.
 */
#include "socksproxy/socks5_handshake.h"

#include <algorithm>
#include <array>

#include "socksproxy/reply.h"
#include "transport/address/socks_address.h"

namespace corvane::socksproxy {

namespace {

constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kNoAuthentication = 0;
constexpr uint8_t kNoAcceptableMethod = 0xFF;

Task<Error> Send(transport::StreamConn& conn, ConstBytes bytes) { co_return (co_await conn.Write(bytes)).err; }

Task<Error> Refuse(transport::StreamConn& conn, Reply code, Error why) {
  // The outcome of the write is dropped, so the caller gets the reason for the refusal even when
  // the client has gone.
  co_await Send(conn, Socks5Reply(code));
  co_return why;
}

Task<Error> NegotiateMethod(HeadReader& head, transport::StreamConn& conn) {
  auto greeting = co_await head.Next(2);
  if (!greeting) co_return greeting.error();
  if ((*greeting)[0] != kSocks5Version) co_return Errorf("unsupported SOCKS version {}", (*greeting)[0]);
  // The count is taken out of the greeting before Next invalidates that view. A count of 0 gives
  // an empty list, which is refused below.
  auto methods = co_await head.Next((*greeting)[1]);
  if (!methods) co_return methods.error();
  bool offered = std::find(methods->begin(), methods->end(), kNoAuthentication) != methods->end();
  std::array<uint8_t, 2> choice{kSocks5Version, offered ? kNoAuthentication : kNoAcceptableMethod};
  Error sent = co_await Send(conn, choice);
  // Checked after sending, so the client gets its 0xFF, and ahead of `sent`, so a failed write
  // does not hide the reason.
  if (!offered) co_return Error::New("no acceptable authentication method offered");
  co_return sent;
}

// The address and port behind the request's fixed part, whose last byte is
// the address type: the whole encoding, type byte first.
Task<Result<ConstBytes>> ReadAddress(HeadReader& head, uint8_t type, transport::SocksAddressBytes& encoded) {
  encoded[0] = type;
  size_t size = 1;
  // Both sizes include the 2 port bytes: 6 for IPv4, 18 for IPv6. The caller has ruled out other
  // types, and a domain name sets its own size below: a length of 11 gives 13.
  size_t rest = type == transport::kSocksAddrIPv4 ? 4 + 2 : 16 + 2;
  if (type == transport::kSocksAddrDomainName) {
    auto length = co_await head.Next(1);
    if (!length) co_return Fail(length.error());
    if ((*length)[0] == 0) co_return Fail(Error::New("empty domain name"));
    // The length byte belongs to the encoding, so it is stored before the name.
    encoded[size++] = (*length)[0];
    rest = size_t{(*length)[0]} + 2;
  }
  auto bytes = co_await head.Next(rest);
  if (!bytes) co_return Fail(bytes.error());
  std::copy(bytes->begin(), bytes->end(), encoded.begin() + static_cast<std::ptrdiff_t>(size));
  co_return ConstBytes(encoded).first(size + rest);
}

}  // namespace

Task<Result<Socks5Request>> Socks5Handshake(HeadReader& head, transport::StreamConn& conn) {
  if (Error err = co_await NegotiateMethod(head, conn)) co_return Fail(err);
  auto fixed = co_await head.Next(4);
  if (!fixed) co_return Fail(fixed.error());
  // The four bytes are copied out, since the Next calls in ReadAddress invalidate `fixed`.
  const auto [version, command, reserved, type] = std::array{(*fixed)[0], (*fixed)[1], (*fixed)[2], (*fixed)[3]};
  if (version != kSocks5Version) co_return Fail(Errorf("unsupported SOCKS version {} in request", version));
  if (reserved != 0) co_return Fail(Errorf("reserved byte {} is not 0", reserved));
  if (command != static_cast<uint8_t>(Socks5Command::kConnect) &&
      command != static_cast<uint8_t>(Socks5Command::kUDPAssociate)) {
    co_return Fail(co_await Refuse(conn, Reply::kCommandNotSupported, Errorf("unsupported command {}", command)));
  }
  if (type != transport::kSocksAddrIPv4 && type != transport::kSocksAddrIPv6 &&
      type != transport::kSocksAddrDomainName) {
    co_return Fail(co_await Refuse(conn, Reply::kAddressTypeNotSupported, Errorf("unsupported address type {}", type)));
  }
  // ReadAddress returns a view into this buffer, so it must live as long as `address` is used.
  transport::SocksAddressBytes encoded;
  auto address = co_await ReadAddress(head, type, encoded);
  if (!address) co_return Fail(address.error());
  auto target = transport::SocksAddressString(*address);
  if (!target) co_return Fail(target.error());
  // The port is the last two bytes, high byte first: 0x01 0xBB gives 443.
  uint16_t port = static_cast<uint16_t>(((*address)[address->size() - 2] << 8) | address->back());
  co_return Socks5Request{static_cast<Socks5Command>(command), std::move(*target), port};
}

}  // namespace corvane::socksproxy
