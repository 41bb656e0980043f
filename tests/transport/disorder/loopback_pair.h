#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <string>

#include "support/run_task.h"
#include "transport/dialers.h"
#include "transport/direct/tcp.h"
#include "transport/wrap_conn.h"

namespace corvane::disorder::testing {

using boost::asio::ip::tcp;

// A listener on one loopback address (127.0.0.1 or ::1) whose accepted
// sockets serve as the peers of connections a dialer makes to it. Receive
// buffers are kept small, so a large write stays pending until the peer reads.
class LoopbackListener {
 public:
  static constexpr int kBufferSize = 64 << 10;

  LoopbackListener(asio::io_context& io, const std::string& ip) : io_(io), acceptor_(io) {
    tcp::endpoint endpoint(asio::ip::make_address(ip), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(kBufferSize));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }

  std::string Address() const {
    auto endpoint = acceptor_.local_endpoint();
    std::string ip = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(endpoint.port());
  }

  // Dials through `dialer` and accepts the connection into `peer`.
  Result<transport::StreamConnPtr> Dial(const transport::StreamDialer& dialer, tcp::socket& peer) {
    auto dialed = corvane::testing::RunTask(io_, dialer.DialStream(Context::Background(), Address()));
    corvane::testing::RunTask(io_, acceptor_.async_accept(peer, asio::use_awaitable));
    return dialed;
  }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
};

// The TCP connection beneath what a dialer returned, wrapped or not.
inline std::shared_ptr<transport::TCPConn> SocketOf(const transport::StreamConnPtr& conn) {
  if (auto* adaptor = dynamic_cast<transport::duplexConnAdaptor*>(conn.get())) {
    return std::dynamic_pointer_cast<transport::TCPConn>(adaptor->Underlying());
  }
  return std::dynamic_pointer_cast<transport::TCPConn>(conn);
}

// The socket's unicast hop limit as Asio reads it: the time-to-live of an
// IPv4 socket, the unicast hop limit of an IPv6 one.
inline int HopLimitOf(tcp::socket& socket) {
  asio::ip::unicast::hops hops;
  socket.get_option(hops);
  return hops.value();
}

inline void SetHopLimitOf(tcp::socket& socket, int value) { socket.set_option(asio::ip::unicast::hops(value)); }

}  // namespace corvane::disorder::testing
