/*
 * Echoes UDP datagrams on loopback and measures how many survive a round trip through a given
 * connection. The server's coroutine starts with the object and runs on the caller's io_context,
 * so nothing is echoed until that loop runs.
 */
#include "datagram_echo.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::testing {

using boost::asio::ip::udp;

UDPEcho::UDPEcho(asio::io_context& io) : socket_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  // Serve borrows the socket. The destructor's close ends a pending receive with an error, and
  // Serve then returns without touching it again.
  asio::co_spawn(io, Serve(socket_), asio::detached);
}

std::string UDPEcho::Address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

Task<void> UDPEcho::Serve(udp::socket& socket) {
  std::vector<char> buffer(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kUseTuple);
    if (ec) co_return;
    co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, kUseTuple);
  }
}

std::string EchoDatagram(size_t index) {
  // Index 4 gives 1 + 1556 % 1400 = 157 bytes. As 389 and 1400 share no factor, 1,400 consecutive
  // indexes produce each size once.
  size_t size = 1 + index * 389 % 1400;
  std::string datagram(size, '\0');
  for (size_t i = 0; i < size; ++i) datagram[i] = static_cast<char>(index * 7 + i);
  return datagram;
}

Task<size_t> EchoRoundTrips(transport::Connection& conn, size_t count) {
  std::vector<uint8_t> buffer(2048);
  size_t intact = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string sent = EchoDatagram(i);
    // Renewed every round, so a lost datagram becomes a read error after ten seconds instead of a
    // hang.
    conn.SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    IoResult written = co_await conn.Write(ConstBytes(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
    if (written.err) {
      ADD_FAILURE() << "datagram " << i << ": " << written.err.Message();
      break;
    }
    IoResult read = co_await conn.Read(buffer);
    if (read.err) {
      ADD_FAILURE() << "datagram " << i << ": " << read.err.Message();
      break;
    }
    // A damaged echo is left uncounted, but the series goes on.
    if (std::string(reinterpret_cast<const char*>(buffer.data()), read.n) == sent) ++intact;
  }
  co_return intact;
}

}  // namespace corvane::testing
