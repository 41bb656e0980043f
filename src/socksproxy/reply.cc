/*
 * Turns the outcome of a dial into the bytes a SOCKS client is answered with. ReplyFor maps an
 * error to a code by a fixed order of tests, and Socks5Reply and Socks4Reply encode the answer.
 * SOCKS4 answers carry just granted or rejected, so the kind of failure is lost there.
 */
#include "socksproxy/reply.h"

#include <boost/asio/error.hpp>
#include <optional>
#include <system_error>

#include "transport/address/address.h"
#include "transport/address/socks_address.h"
#include "transport/lookup/this_machine.h"
#include "transport/socks5/reply_code.h"

namespace corvane::socksproxy {

namespace {

// Whether `err` or an error it wraps carries a system code that means `condition`.
bool Means(const Error& err, std::errc condition) {
  if (err && err.Code() && err.Code() == condition) return true;
  for (const Error& cause : err.Causes()) {
    if (Means(cause, condition)) return true;
  }
  return false;
}

bool NameNotFound(const Error& err) {
  return HasCode(err, boost::system::error_code(boost::asio::error::host_not_found)) ||
         HasCode(err, boost::system::error_code(boost::asio::error::no_data));
}

// A SOCKS5 server further along the chain refused with this code.
std::optional<Reply> UpstreamReply(const Error& err) {
  // Codes 1 to 8 are the failures that Reply lists, so the cast yields a named value; 0 means
  // success and is not tried.
  for (uint8_t code = 1; code <= 8; ++code) {
    if (Is(err, socks5::ReplyCode(code))) return static_cast<Reply>(code);
  }
  return std::nullopt;
}

}  // namespace

Reply ReplyFor(const Error& err) {
  // An upstream server's code comes first and is passed on unchanged, whatever system codes the
  // error also carries.
  if (auto upstream = UpstreamReply(err)) return *upstream;
  if (Is(err, transport::ErrResolvesToThisMachine())) return Reply::kNotAllowed;
  if (Means(err, std::errc::connection_refused)) return Reply::kConnectionRefused;
  if (Means(err, std::errc::network_unreachable)) return Reply::kNetworkUnreachable;
  if (Means(err, std::errc::host_unreachable) || NameNotFound(err)) return Reply::kHostUnreachable;
  if (Means(err, std::errc::timed_out) || Is(err, ErrTimeout()) || Is(err, ErrDeadlineExceeded())) {
    return Reply::kTimedOut;
  }
  return Reply::kGeneralFailure;
}

std::vector<uint8_t> Socks5Reply(Reply code, const transport::NetAddr* bound) {
  const auto* ip = dynamic_cast<const transport::IPNetAddr*>(bound);
  transport::SocksAddressBytes address;
  size_t size = ip ? transport::PutSocksAddress(address, ip->IP(), ip->Port())
                   : transport::PutSocksAddress(address, boost::asio::ip::address_v4::any(), 0);
  // Version, code and a reserved byte left at zero come before the address: an IPv4 one takes 1 +
  // 4 + 2 = 7 bytes, so that reply is 10 long.
  std::vector<uint8_t> reply(3 + size);
  reply[0] = 5;
  reply[1] = static_cast<uint8_t>(code);
  std::copy_n(address.begin(), size, reply.begin() + 3);
  return reply;
}

// The six bytes not named here, port and address, are zero.
std::array<uint8_t, 8> Socks4Reply(bool granted) { return {0, static_cast<uint8_t>(granted ? 0x5A : 0x5B)}; }

}  // namespace corvane::socksproxy
