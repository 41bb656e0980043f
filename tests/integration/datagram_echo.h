#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <string>

#include "core/asio.h"
#include "transport/connection.h"

namespace corvane::testing {

// A UDP echo server on 127.0.0.1 and a free port, on the test's loop.
class UDPEcho {
 public:
  explicit UDPEcho(asio::io_context& io);
  ~UDPEcho() { socket_.close(); }
  std::string Address() const;

 private:
  static Task<void> Serve(boost::asio::ip::udp::socket& socket);
  boost::asio::ip::udp::socket socket_;
};

// The `index`th datagram of a mixed-size series: 1 to 1,400 bytes.
std::string EchoDatagram(size_t index);

// Sends `count` datagrams of the series through `conn` one after another,
// each awaiting its echo; returns how many came back byte for byte. A failed
// write or read fails the test and ends the series.
Task<size_t> EchoRoundTrips(transport::Connection& conn, size_t count);

}  // namespace corvane::testing
