/*
 * Encodes and decodes SOCKS addresses. Text is split and then written either as an IP address or
 * as a length-prefixed name; decoding first measures the address with SocksAddressLength, and the
 * bounds of all later reads rest on that length.
 */
#include "transport/address/socks_address.h"

#include <boost/asio/ip/address.hpp>

#include "transport/address/address.h"

namespace corvane::transport {

namespace {
// Takes digits only: unlike LookupPort, it refuses an empty port and service names.
Result<uint16_t> ParseDecimalPort(std::string_view text) {
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return Fail(Errorf("invalid port {:?}", text));
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(Errorf("invalid port {:?}", text));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return Fail(Errorf("invalid port {:?}", text));
  return static_cast<uint16_t>(value);
}

template <typename Range>
uint8_t* Put(uint8_t* out, const Range& bytes) {
  return std::copy(bytes.begin(), bytes.end(), out);
}
}  // namespace

Result<size_t> PutSocksAddress(SocksAddressBytes& out, std::string_view hostport) {
  auto split = SplitHostPort(hostport);
  if (!split) return Fail(split.error());
  auto port = ParseDecimalPort(split->port);
  if (!port) return Fail(port.error());
  if (auto ip = ParseIP(split->host)) return PutSocksAddress(out, *ip, *port);
  // The length has to fit in one byte. A name of 255 bytes takes 1 + 1 + 255 + 2 = 259, exactly
  // the size of the output array.
  if (split->host.size() > 255) return Fail(Errorf("domain name length = {} is over 255", split->host.size()));
  uint8_t* end = out.data();
  *end++ = kSocksAddrDomainName;
  *end++ = static_cast<uint8_t>(split->host.size());
  end = Put(end, split->host);
  *end++ = static_cast<uint8_t>(*port >> 8);
  *end++ = static_cast<uint8_t>(*port & 0xff);
  return static_cast<size_t>(end - out.data());
}

size_t PutSocksAddress(SocksAddressBytes& out, const boost::asio::ip::address& ip, uint16_t port) {
  uint8_t* end = out.data();
  // The order matters: to_v6() throws for an IPv4 address, and the short circuit keeps it from
  // being called on one.
  if (ip.is_v4() || ip.to_v6().is_v4_mapped()) {
    *end++ = kSocksAddrIPv4;
    end = Put(end, ip.is_v4() ? ip.to_v4().to_bytes()
                              : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_bytes());
  } else {
    *end++ = kSocksAddrIPv6;
    end = Put(end, ip.to_v6().to_bytes());
  }
  *end++ = static_cast<uint8_t>(port >> 8);
  *end++ = static_cast<uint8_t>(port & 0xff);
  return static_cast<size_t>(end - out.data());
}

Error AppendSocksAddress(std::vector<uint8_t>& out, std::string_view hostport) {
  SocksAddressBytes encoded;
  auto size = PutSocksAddress(encoded, hostport);
  if (!size) return size.error();
  out.insert(out.end(), encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(*size));
  return {};
}

size_t SocksAddressLength(ConstBytes data) {
  if (data.empty()) return 0;
  size_t length = 0;
  switch (data[0]) {
    case kSocksAddrIPv4:
      length = 1 + 4 + 2;
      break;
    case kSocksAddrIPv6:
      length = 1 + 16 + 2;
      break;
    case kSocksAddrDomainName:
      // The name's length is in the second byte, so that byte must exist before it is read. A
      // length of 11 makes 1 + 1 + 11 + 2 = 15 bytes in all.
      if (data.size() < 2) return 0;
      length = 1 + 1 + size_t{data[1]} + 2;
      break;
    default:
      return 0;
  }
  // Extra bytes are fine, since a payload may follow the address; a truncated address gives 0.
  return data.size() >= length ? length : 0;
}

Result<std::string> SocksAddressString(ConstBytes data) {
  size_t length = SocksAddressLength(data);
  if (length == 0) return Fail(Error::New("invalid SOCKS address"));
  // A nonzero length guarantees that both port bytes are present. Bytes 0x01 0xbb give 443.
  uint16_t port = static_cast<uint16_t>((data[length - 2] << 8) | data[length - 1]);
  std::string host;
  switch (data[0]) {
    case kSocksAddrIPv4: {
      boost::asio::ip::address_v4::bytes_type bytes;
      std::copy_n(data.begin() + 1, bytes.size(), bytes.begin());
      host = IPString(boost::asio::ip::address_v4(bytes));
      break;
    }
    case kSocksAddrIPv6: {
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy_n(data.begin() + 1, bytes.size(), bytes.begin());
      host = IPString(boost::asio::ip::address_v6(bytes));
      break;
    }
    // Only the name type gets here, because unknown types already gave length 0. An empty name is
    // accepted and yields text such as ":80".
    default:
      host.assign(data.begin() + 2, data.begin() + 2 + data[1]);
  }
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace corvane::transport
