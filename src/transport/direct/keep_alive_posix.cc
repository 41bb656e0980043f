/*
 * Turns on keep-alive through four socket options, set one after another.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "transport/direct/keep_alive.h"

namespace corvane::transport {

namespace {
bool Set(int fd, int level, int name, int value) { return ::setsockopt(fd, level, name, &value, sizeof value) == 0; }
}  // namespace

Error SetKeepAlive(boost::asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  // The chain stops at the first option refused, so errno below still belongs to that call.
  // Options set before it stay in force, so a failure can leave keep-alive on with system timings.
  if (Set(fd, SOL_SOCKET, SO_KEEPALIVE, 1) && Set(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdle.count()) &&
      Set(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveInterval.count()) &&
      Set(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes)) {
    return {};
  }
  return Error::FromCode(std::error_code(errno, std::system_category()));
}

}  // namespace corvane::transport
