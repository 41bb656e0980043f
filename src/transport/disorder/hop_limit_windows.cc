#include <boost/asio/ip/unicast.hpp>

#include "transport/disorder/hop_limit.h"

namespace corvane::disorder {

// Asio picks IP_TTL or IPV6_UNICAST_HOPS by the socket's family, which is
// the family of the local address `version` was read from.
Result<int> getHopLimit(boost::asio::ip::tcp::socket& socket, IPVersion) {
  boost::asio::ip::unicast::hops hops;
  boost::system::error_code ec;
  socket.get_option(hops, ec);
  if (ec) return Fail(FromBoost(ec));
  return hops.value();
}

Error setHopLimit(boost::asio::ip::tcp::socket& socket, IPVersion, int hopLimit) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::ip::unicast::hops(hopLimit), ec);
  return FromBoost(ec);
}

}  // namespace corvane::disorder
