/*
 * Converts SOCKS addresses between their wire form and the address struct, and prints the struct
 * as host and port. Decoding exists twice: readAddr awaits each field from a stream, while
 * parseAddr cuts the same fields from bytes already in memory. Both take a type byte, a host whose
 * length depends on the type, and a two-byte port, so a change to the format has to be made in
 * both. Encoding is passed on to the transport address code.
 */
#include "transport/socks5/address.h"

#include <array>

#include "core/read_full.h"
#include "transport/address/address.h"
#include "transport/address/socks_address.h"

namespace corvane::socks5 {

namespace ip = boost::asio::ip;

Error appendSOCKS5Address(std::vector<uint8_t>& buffer, std::string_view hostport) {
  return transport::AppendSocksAddress(buffer, hostport);
}

namespace {
template <size_t N>
Task<Result<std::array<uint8_t, N>>> ReadField(Reader& reader) {
  std::array<uint8_t, N> field{};
  IoResult read = co_await ReadFull(reader, field);
  if (read.err) co_return Fail(read.err);
  co_return field;
}

// One length byte comes first, so a name has at most 255 bytes.
Task<Result<std::string>> ReadName(Reader& reader) {
  auto length = co_await ReadField<1>(reader);
  if (!length) co_return Fail(length.error());
  std::string name((*length)[0], '\0');
  IoResult read = co_await ReadFull(reader, Bytes(reinterpret_cast<uint8_t*>(name.data()), name.size()));
  if (read.err) co_return Fail(read.err);
  co_return name;
}
}  // namespace

Task<Result<address>> readAddr(Reader& reader) {
  auto type = co_await ReadField<1>(reader);
  if (!type) co_return Fail(type.error());
  address addr;
  switch ((*type)[0]) {
    case addrTypeIPv4: {
      auto bytes = co_await ReadField<4>(reader);
      if (!bytes) co_return Fail(bytes.error());
      addr.IP = ip::address_v4(*bytes);
      break;
    }
    case addrTypeIPv6: {
      auto bytes = co_await ReadField<16>(reader);
      if (!bytes) co_return Fail(bytes.error());
      addr.IP = ip::address_v6(*bytes);
      break;
    }
    case addrTypeDomainName: {
      auto name = co_await ReadName(reader);
      if (!name) co_return Fail(name.error());
      addr.Name = std::move(*name);
      break;
    }
    default:
      co_return Fail(Error::New("unrecognized address type"));
  }
  auto port = co_await ReadField<2>(reader);
  if (!port) co_return Fail(port.error());
  // The port is big-endian: bytes 0x01 0xBB give 1 * 256 + 187 = 443.
  addr.Port = static_cast<uint16_t>(((*port)[0] << 8) | (*port)[1]);
  co_return addr;
}

namespace {
// The next `n` bytes, with the end-of-stream errors of ReadFull.
Result<ConstBytes> TakeField(ConstBytes& data, size_t n) {
  // No bytes at the start of a field is a plain end of stream, a field cut short an unexpected
  // one: with 3 bytes left, asking for 4 gives ErrUnexpectedEOF. A zero-length field succeeds even
  // at the end.
  if (n > 0 && data.empty()) return Fail(ErrEOF());
  if (data.size() < n) return Fail(ErrUnexpectedEOF());
  ConstBytes field = data.first(n);
  data = data.subspan(n);
  return field;
}

template <typename Bytes>
Bytes ToArray(ConstBytes field) {
  Bytes bytes;
  std::copy(field.begin(), field.end(), bytes.begin());
  return bytes;
}
}  // namespace

Result<address> parseAddr(ConstBytes& data) {
  // Fields are taken from a copy, so `data` has not moved when one of them fails.
  ConstBytes rest = data;
  auto type = TakeField(rest, 1);
  if (!type) return Fail(type.error());
  address addr;
  // Starts out as the failure, so a type that no case handles leaves the switch with this error.
  Result<ConstBytes> field = Fail(Error::New("unrecognized address type"));
  switch ((*type)[0]) {
    case addrTypeIPv4:
      field = TakeField(rest, 4);
      if (field) addr.IP = ip::address_v4(ToArray<ip::address_v4::bytes_type>(*field));
      break;
    case addrTypeIPv6:
      field = TakeField(rest, 16);
      if (field) addr.IP = ip::address_v6(ToArray<ip::address_v6::bytes_type>(*field));
      break;
    case addrTypeDomainName:
      field = TakeField(rest, 1);
      if (field) field = TakeField(rest, (*field)[0]);
      if (field) addr.Name.assign(field->begin(), field->end());
      break;
  }
  if (!field) return Fail(field.error());
  auto port = TakeField(rest, 2);
  if (!port) return Fail(port.error());
  addr.Port = static_cast<uint16_t>(((*port)[0] << 8) | (*port)[1]);
  data = rest;
  return addr;
}

std::string addrToString(const std::optional<address>& addr) {
  if (!addr) return "";
  // The IP wins when both are set.
  std::string host = addr->IP ? transport::IPString(*addr->IP) : addr->Name;
  return transport::JoinHostPort(host, std::to_string(addr->Port));
}

}  // namespace corvane::socks5
