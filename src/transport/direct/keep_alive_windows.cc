// clang-format off
// Asio brings winsock2.h, on which mstcpip.h builds.
#include <boost/asio/ip/tcp.hpp>
#include <mstcpip.h>
// clang-format on

#include <system_error>

#include "transport/direct/keep_alive.h"

namespace corvane::transport {

// Windows sends kKeepAliveProbes probes before it gives up, whatever it is
// told; only the two times can be set.
Error SetKeepAlive(boost::asio::ip::tcp::socket& socket) {
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(kKeepAliveIdle).count());
  settings.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(kKeepAliveInterval).count());
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return Error::FromCode(std::error_code(::WSAGetLastError(), std::system_category()));
  }
  return {};
}

}  // namespace corvane::transport
