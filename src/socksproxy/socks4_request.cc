#include "socksproxy/socks4_request.h"

#include <boost/asio/ip/address_v4.hpp>

#include "transport/address/address.h"

namespace corvane::socksproxy {

namespace {

constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kConnect = 1;
// Longer user ids and host names are not what any client sends.
constexpr size_t kMaxUserId = 255;
constexpr size_t kMaxHostName = 255;

// A 4a request names the host after the user id and sets the address to
// 0.0.0.x with x not zero.
bool NamesHost(const boost::asio::ip::address_v4::bytes_type& ip) {
  return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
}

}  // namespace

Task<Result<std::string>> Socks4Request(HeadReader& head) {
  auto fixed = co_await head.Next(8);
  if (!fixed) co_return Fail(fixed.error());
  if ((*fixed)[0] != kSocks4Version) co_return Fail(Errorf("unsupported SOCKS version {}", (*fixed)[0]));
  uint8_t command = (*fixed)[1];
  uint16_t port = static_cast<uint16_t>(((*fixed)[2] << 8) | (*fixed)[3]);
  boost::asio::ip::address_v4::bytes_type ip{(*fixed)[4], (*fixed)[5], (*fixed)[6], (*fixed)[7]};
  if (command != kConnect) co_return Fail(Errorf("unsupported command {}", command));
  auto user_id = co_await head.UntilZero(kMaxUserId);
  if (!user_id) co_return Fail(user_id.error());
  std::string host;
  if (NamesHost(ip)) {
    auto name = co_await head.UntilZero(kMaxHostName);
    if (!name) co_return Fail(name.error());
    if (name->empty()) co_return Fail(Error::New("empty host name"));
    host.assign(name->begin(), name->end());
  } else {
    host = transport::IPString(boost::asio::ip::address_v4(ip));
  }
  co_return transport::JoinHostPort(host, std::to_string(port));
}

}  // namespace corvane::socksproxy
