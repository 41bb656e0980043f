/*
 * Sets up the mixed port for the SOCKS tests and supplies what they speak to it with: builders for
 * wire bytes, a socket count for spotting leaks, and a UDP client. Start() makes the acceptor and
 * both servers, queues the serving coroutine and only then starts the loop, so a test calls it
 * once, before connecting to `port_` or asking for Stats().
 */
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "helper/mixed_port.h"
#include "httpproxy/proxy_handler.h"
#include "socksproxy/server.h"
#include "support/loopback.h"
#include "transport/direct/tcp.h"

namespace corvane::socksproxy {

// The proxy's mixed port as `start` serves it (HTTP and SOCKS on one
// listener), over a direct chain or the dialer and packet side a test gives,
// on a loop thread so the test's own thread can be the client.
class MixedPortTest : public ::testing::Test {
 protected:
  // The serving coroutine works on the listener and servers held here, so the loop has to stop
  // before those members are destroyed.
  ~MixedPortTest() override { loop_.Stop(); }

  // A null `packets` makes the server answer UDP ASSOCIATE with "command not supported".
  void Start(ServerOptions options = {}, PacketSidePtr packets = nullptr,
             transport::StreamDialerPtr dialer = std::make_shared<transport::TCPDialer>(),
             const std::string& address = "127.0.0.1") {
    // Port 0 lets the system pick a free one, which the next line reads back. The acceptor listens
    // from here on, so a client may connect as soon as Start() returns.
    listener_.emplace(loop_.io(), asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
    port_ = listener_->local_endpoint().port();
    auto handler = httpproxy::NewProxyHandler(dialer);
    // The lambda's copy of `handler` keeps it alive for as long as the HTTP server.
    http_.emplace([handler](http::ResponseWriter& w, http::Request& r) { return handler->ServeHTTP(w, r); });
    socks_.emplace(dialer, std::move(packets), options);
    asio::co_spawn(loop_.io(), helper::ServeMixedPort(*listener_, *http_, *socks_, options.head_timeout),
                   asio::detached);
    loop_.Start();
  }

  RelayStats Stats() {
    // Read on the loop's thread, so the read cannot overlap with the serving code running there.
    // Needs Start() first, as `socks_` is empty until then.
    return testing::OnLoop(loop_, [this] { return socks_->Stats(); });
  }

  // Declared first and so destroyed last: the acceptor below uses its io_context.
  testing::LoopThread loop_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  std::optional<http::Server> http_;
  std::optional<Server> socks_;
  uint16_t port_ = 0;
};

// Builds a string byte by byte, so zero bytes stay in it and values such as 0xFF need no cast at
// the call.
inline std::string Raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Network byte order: 443 becomes 1, 187, since 1 * 256 + 187 = 443.
inline std::string Port(uint16_t port) { return Raw({port >> 8, port & 0xff}); }

// A SOCKS5 request for 127.0.0.1:`port` with the given command.
inline std::string Socks5Request(int command, uint16_t port) {
  return Raw({5, command, 0, 1, 127, 0, 0, 1}) + Port(port);
}

// Version 5, one method offered, method 0 (no authentication). The constant below is the server's
// answer choosing it.
inline const std::string kNoAuth = Raw({5, 1, 0});
inline const std::string kNoAuthChosen = Raw({5, 0});

// Sockets this process holds open (spare splice pipes are not connections).
inline size_t OpenSockets() {
  size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The loop's thread may close a descriptor between the listing and this read. The error then
    // yields an empty path, which is not counted, instead of an exception.
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

// A blocking UDP socket on a loopback address, for playing the client of a
// UDP association.
class UDPClient {
 public:
  explicit UDPClient(const std::string& ip = "127.0.0.1") {
    // Only an IPv6 address has a colon. The family is settled first because Address() and Length()
    // depend on it.
    family_ = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
    fd_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr = Address(ip, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), Length()) != 0) {
      throw std::system_error(errno, std::generic_category(), "bind");
    }
  }
  ~UDPClient() { ::close(fd_); }
  UDPClient(const UDPClient&) = delete;
  UDPClient& operator=(const UDPClient&) = delete;

  uint16_t LocalPort() const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    // Both ports are stored in network order, but in the structure of the socket's own family.
    return ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  void SendTo(const std::string& ip, uint16_t port, const std::string& datagram) {
    sockaddr_storage addr = Address(ip, port);
    if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), Length()) < 0) {
      throw std::system_error(errno, std::generic_category(), "sendto");
    }
  }
  // The next datagram, or nothing within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout and a failed poll both come back as nothing; a limit of 0 only looks at what is
    // already there.
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // Larger than any UDP datagram, so recv cannot cut one short. An empty datagram gives an empty
    // string, which differs from nothing.
    std::string datagram(70000, '\0');
    ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
    if (n < 0) return std::nullopt;
    datagram.resize(static_cast<size_t>(n));
    return datagram;
  }
  // A datagram already waiting, if any.
  std::optional<std::string> Pending() { return Receive(std::chrono::milliseconds(0)); }

 private:
  sockaddr_storage Address(const std::string& ip, uint16_t port) const {
    sockaddr_storage addr{};
    if (family_ == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
    }
    return addr;
  }
  // The size of the structure Address() filled in, not of the larger sockaddr_storage around it.
  socklen_t Length() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

  int family_;
  int fd_ = -1;
};

}  // namespace corvane::socksproxy
