/*
 * Reads and sets a TCP socket's hop limit through getsockopt and setsockopt, with the IP version
 * choosing the option that both use.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "transport/disorder/hop_limit.h"

namespace corvane::disorder {

namespace {

struct SocketOption {
  int level;
  int name;
};

SocketOption HopLimitOption(IPVersion version) {
  if (version == IPVersion::kIPv4) return {IPPROTO_IP, IP_TTL};
  return {IPPROTO_IPV6, IPV6_UNICAST_HOPS};
}

// Must run straight after the failed call, before another call can overwrite errno.
Error LastError() { return Error::FromCode(std::error_code(errno, std::system_category())); }

}  // namespace

Result<int> getHopLimit(boost::asio::ip::tcp::socket& socket, IPVersion version) {
  SocketOption option = HopLimitOption(version);
  int value = 0;
  // Passes in the room available; getsockopt writes back the size it used.
  socklen_t size = sizeof value;
  if (::getsockopt(socket.native_handle(), option.level, option.name, &value, &size) != 0) return Fail(LastError());
  return value;
}

Error setHopLimit(boost::asio::ip::tcp::socket& socket, IPVersion version, int hopLimit) {
  SocketOption option = HopLimitOption(version);
  // The range is left to the kernel: 256, for example, comes back as an error.
  if (::setsockopt(socket.native_handle(), option.level, option.name, &hopLimit, sizeof hopLimit) != 0) {
    return LastError();
  }
  return {};
}

}  // namespace corvane::disorder
