/*
 * Opens UDP sockets and wraps them as connected or unconnected datagram channels. A dial resolves
 * the address, connects to the first endpoint that works and keeps that peer; a listen binds a
 * given address or all local ones. The opening work runs under the caller's Context, while later
 * reads and writes go through the guard in the shared base. The unconnected form also converts
 * between IPv4 addresses and their IPv6-mapped form, so callers see and pass plain IPv4.
 */
#include "transport/direct/udp.h"

#include <boost/asio/ip/v6_only.hpp>

#include "core/await_context.h"
#include "transport/address/address.h"
#include "transport/lookup/resolve.h"

namespace corvane::transport {

using boost::asio::ip::udp;

// The executor is read from the member, not the moved-from parameter; this relies on socket_ being
// declared before guard_.
UDPSocketBase::UDPSocketBase(udp::socket socket) : socket_(std::move(socket)), guard_(socket_.get_executor()) {}

Error UDPSocketBase::CloseSocket() {
  // Only the first close reaches the socket; a later one gets ErrClosed.
  if (!guard_.MarkClosed()) return ErrClosed();
  boost::system::error_code ec;
  socket_.close(ec);
  return FromBoost(ec);
}

NetAddrPtr UDPSocketBase::Local() const {
  boost::system::error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  // When the endpoint can't be read, as after a close, the result is the unspecified IPv4 address
  // with port 0, not null.
  return MakeUDPAddr(ec ? udp::endpoint() : endpoint);
}

UDPConn::UDPConn(udp::socket socket) : UDPSocketBase(std::move(socket)) {
  boost::system::error_code ec;
  // The peer is read once here, so RemoteAddr still answers after the socket is closed.
  auto endpoint = socket_.remote_endpoint(ec);
  remote_ = MakeUDPAddr(ec ? udp::endpoint() : endpoint);
}

Task<IoResult> UDPConn::Read(Bytes buffer) {
  // Capturing by reference works because this coroutine's frame stays alive until RunRead
  // completes.
  auto receive = [&](auto token) { return socket_.async_receive(asio::buffer(buffer), token); };
  co_return co_await guard_.RunRead(receive);
}

Task<IoResult> UDPConn::Write(ConstBytes datagram) {
  auto send = [&](auto token) { return socket_.async_send(asio::buffer(datagram), token); };
  co_return co_await guard_.RunWrite(send);
}

UDPPacketConn::UDPPacketConn(udp::socket socket) : UDPSocketBase(std::move(socket)) {}

Task<PacketReadResult> UDPPacketConn::ReadFrom(Bytes buffer) {
  // Filled in by the receive, so it must live in this frame until the operation ends.
  udp::endpoint from;
  auto receive = [&](auto token) { return socket_.async_receive_from(asio::buffer(buffer), from, token); };
  IoResult received = co_await guard_.RunRead(receive);
  if (received.err) co_return PacketReadResult{received.n, nullptr, received.err};
  size_t n = received.n;
  // A dual-stack socket sees IPv4 senders in mapped form; report them as the
  // IPv4 addresses they are, so they compare equal to what was sent to.
  if (from.address().is_v6() && from.address().to_v6().is_v4_mapped()) {
    from.address(asio::ip::make_address_v4(asio::ip::v4_mapped, from.address().to_v6()));
  }
  co_return PacketReadResult{n, MakeUDPAddr(from), {}};
}

Task<IoResult> UDPPacketConn::WriteTo(ConstBytes datagram, NetAddrPtr to) {
  // The cast also gives null for a null `to`, so both cases end in the error below with nothing
  // sent.
  const auto* ip_addr = dynamic_cast<const IPNetAddr*>(to.get());
  if (ip_addr == nullptr)
    co_return IoResult{0, Errorf("write udp: address {} is not an IP address", to ? to->String() : "")};
  udp::endpoint endpoint(ip_addr->IP(), ip_addr->Port());
  // A dual-stack socket reaches IPv4 peers through their mapped form.
  boost::system::error_code local_ec;
  auto local = socket_.local_endpoint(local_ec);
  // If the local endpoint can't be read, the address is used as given and the send decides the
  // outcome.
  if (!local_ec && endpoint.address().is_v4() && local.address().is_v6()) {
    endpoint.address(asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()));
  }
  auto send = [&](auto token) { return socket_.async_send_to(asio::buffer(datagram), endpoint, token); };
  co_return co_await guard_.RunWrite(send);
}

namespace {
Task<Result<ConnectionPtr>> ConnectUDP(std::string address) {
  auto endpoints = co_await ResolveToDial<udp>(std::move(address));
  if (!endpoints) co_return Fail(endpoints.error());
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  for (const auto& endpoint : *endpoints) {
    // An open socket can't be opened again, and the next endpoint may be of the other IP family,
    // so each try starts from a closed one. Closing an unopened socket on the first pass is
    // harmless.
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.connect(endpoint, ec);  // A UDP connect sends nothing; it only sets the peer.
    if (!ec) co_return std::make_shared<UDPConn>(std::move(socket));
  }
  // Each try overwrites ec, so the caller sees the error of the last endpoint tried.
  co_return Fail(FromBoost(ec));
}

Task<Result<PacketConnectionPtr>> Bind(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  if (address.empty()) {
    // All local addresses: a dual-stack socket, or IPv4 where IPv6 is missing.
    socket.open(udp::v6(), ec);
    // This has to come before the bind, which fixes whether the socket takes IPv4 traffic too.
    if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v6(), 0), ec);
    // Failure at any of the three IPv6 steps lands here; the close is needed because the open
    // itself may have succeeded.
    if (ec) {
      socket.close(ec);
      socket.open(udp::v4(), ec);
      if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
    }
  } else {
    // A local address has to belong to this machine, so this uses Resolve and not ResolveToDial,
    // which refuses names that resolve only here.
    auto endpoints = co_await Resolve<udp>(std::move(address));
    if (!endpoints) co_return Fail(endpoints.error());
    for (const auto& endpoint : *endpoints) {
      socket.close(ec);
      socket.open(endpoint.protocol(), ec);
      if (!ec) socket.bind(endpoint, ec);
      if (!ec) break;
    }
  }
  if (ec) co_return Fail(FromBoost(ec));
  co_return std::make_shared<UDPPacketConn>(std::move(socket));
}
}  // namespace

Task<Result<ConnectionPtr>> UDPDialer::DialPacket(Context ctx, std::string address) const {
  co_return co_await RunUnder(ctx, ConnectUDP(std::move(address)));
}

Task<Result<PacketConnectionPtr>> UDPListener::ListenPacket(Context ctx) const {
  // Bind takes its string by value, so Address stays intact for further calls.
  co_return co_await RunUnder(ctx, Bind(Address));
}

}  // namespace corvane::transport
