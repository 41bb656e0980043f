#include "socksproxy/udp/association.h"

#include <boost/asio/ip/udp.hpp>

#include "socksproxy/reply.h"
#include "socksproxy/udp/answer_buffer.h"
#include "transport/address/address.h"
#include "transport/address/socks_address_cache.h"

namespace corvane::socksproxy {

namespace {

using boost::asio::ip::udp;

// The most a UDP datagram over IPv4 can carry; more is dropped even where
// IPv6 would take it, since the target may be reached over IPv4.
constexpr size_t kMaxPayloadSize = 65507;

// The IP of a connection's address, IPv4-mapped addresses as IPv4.
std::optional<asio::ip::address> PlainIP(const transport::NetAddrPtr& addr) {
  const auto* ip = dynamic_cast<const transport::IPNetAddr*>(addr.get());
  if (ip == nullptr) return std::nullopt;
  if (ip->IP().is_v6() && ip->IP().to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip->IP().to_v6());
  }
  return ip->IP();
}

class Association : public std::enable_shared_from_this<Association> {
 public:
  Association(udp::socket socket, asio::ip::address client_ip, uint16_t client_port, AssociationOptions options,
              std::shared_ptr<RelayStats> stats)
      : socket_(std::move(socket)),
        client_ip_(std::move(client_ip)),
        client_port_(client_port),
        options_(options),
        stats_(std::move(stats)),
        idle_(socket_.get_executor()),
        last_activity_(Clock::now()) {
    if (client_port_ != 0) client_ = udp::endpoint(client_ip_, client_port_);
  }

  // Takes answers from the chain for as long as the association lives.
  AnswerSink Sink() {
    return [weak = weak_from_this()](const transport::NetAddr& source, Bytes buffer, size_t n) {
      return Answer(weak.lock(), source, buffer, n);
    };
  }

  Task<void> Run(transport::StreamConnPtr control, std::shared_ptr<ChainPackets> chain, CancelFunc cancel_chain) {
    control_ = std::move(control);
    chain_ = std::move(chain);
    cancel_chain_ = std::move(cancel_chain);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, ClientToChain(shared_from_this()), asio::detached);
    asio::co_spawn(executor, WatchIdle(shared_from_this()), asio::detached);
    co_await WatchControl();
    End();
  }

 private:
  // The control connection carries nothing more; its end is the
  // association's end.
  Task<void> WatchControl() {
    std::array<uint8_t, 64> discarded;
    IoResult read;
    do {
      read = co_await control_->Read(discarded);
    } while (!read.err);
  }

  // `self` keeps the association alive while the loop runs.
  Task<void> WatchIdle([[maybe_unused]] std::shared_ptr<Association> self) {
    while (!ended_) {
      idle_.expires_at(last_activity_ + options_.idle_timeout);
      co_await idle_.async_wait(kUseTuple);
      if (!ended_ && Clock::now() >= last_activity_ + options_.idle_timeout) End();
    }
  }

  Task<void> ClientToChain([[maybe_unused]] std::shared_ptr<Association> self) {
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagramSize);
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    while (!ended_) {
      udp::endpoint sender;
      // Datagrams waiting are taken at once; only an empty socket is waited on.
      size_t n = socket_.receive_from(asio::buffer(buffer.get(), kMaxDatagramSize), sender, 0, ec);
      if (ec == asio::error::would_block) {
        co_await socket_.async_wait(udp::socket::wait_read, kUseTuple);
        continue;
      }
      // An answer sent to a port the client has closed comes back as an
      // ICMP error, which Windows reports on the next receive: the client's
      // other flows go on.
      if (ec == asio::error::connection_reset || ec == asio::error::connection_refused) continue;
      if (ec) co_return End();
      co_await FromClient(ConstBytes(buffer.get(), n), sender);
    }
  }

  Task<void> FromClient(ConstBytes datagram, const udp::endpoint& sender) {
    if (sender.address() != client_ip_ || (client_port_ != 0 && sender.port() != client_port_)) co_return Drop();
    auto parsed = ParseClientDatagram(datagram);
    if (!parsed || parsed->payload.size() > kMaxPayloadSize) co_return Drop();
    transport::NetAddrPtr target = targets_.Find(parsed->target);
    if (!target) {
      auto text = transport::SocksAddressString(parsed->target);
      if (!text) co_return Drop();
      auto made = transport::MakeNetAddr("udp", *text);
      if (!made) co_return Drop();
      target = *made;
      targets_.Remember(parsed->target, target);
    }
    client_ = sender;
    last_activity_ = Clock::now();
    if (Error err = co_await chain_->Send(parsed->payload, target)) Drop();
  }

  // Sends an answer from the chain to the client; nothing once the
  // association has gone.
  static Task<void> Answer(std::shared_ptr<Association> self, const transport::NetAddr& source, Bytes buffer,
                           size_t n) {
    if (!self) co_return;
    // With no port named, answers wait for the client's first datagram to
    // learn where they go.
    if (self->ended_ || self->client_.port() == 0) co_return self->Drop();
    ConstBytes datagram = PutAnswerHeader(buffer, n, source);
    if (datagram.empty()) co_return self->Drop();
    self->last_activity_ = Clock::now();
    boost::system::error_code ec;
    self->socket_.send_to(asio::buffer(datagram.data(), datagram.size()), self->client_, 0, ec);
    if (ec == asio::error::would_block) {
      std::tie(ec, std::ignore) = co_await self->socket_.async_send_to(asio::buffer(datagram.data(), datagram.size()),
                                                                       self->client_, kUseTuple);
    }
    if (ec) self->Drop();
  }

  void Drop() { ++stats_->dropped_datagrams; }

  void End() {
    if (ended_) return;
    ended_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    idle_.cancel();
    if (chain_) chain_->Close();
    if (cancel_chain_) cancel_chain_();
    if (control_) control_->Close();
  }

  udp::socket socket_;
  const asio::ip::address client_ip_;
  const uint16_t client_port_;
  const AssociationOptions options_;
  std::shared_ptr<RelayStats> stats_;
  asio::steady_timer idle_;
  TimePoint last_activity_;
  // Where answers go: the port the request named, else the latest sender's.
  udp::endpoint client_;
  transport::SourceAddressCache targets_;
  transport::StreamConnPtr control_;
  std::shared_ptr<ChainPackets> chain_;
  CancelFunc cancel_chain_;
  bool ended_ = false;
};

Task<void> Refuse(transport::StreamConn& control, Reply code) {
  co_await control.Write(Socks5Reply(code));
  control.Close();
}

}  // namespace

Task<void> RunAssociation(transport::StreamConnPtr control, uint16_t client_port, const PacketSide& packets,
                          AssociationOptions options, std::shared_ptr<RelayStats> stats) {
  auto local = PlainIP(control->LocalAddr());
  auto peer = PlainIP(control->RemoteAddr());
  if (!local || !peer) co_return co_await Refuse(*control, Reply::kGeneralFailure);
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(local->is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(*local, 0), ec);
  if (ec) co_return co_await Refuse(*control, Reply::kGeneralFailure);
  udp::endpoint bound = socket.local_endpoint(ec);
  if (ec) co_return co_await Refuse(*control, Reply::kGeneralFailure);

  auto association = std::make_shared<Association>(std::move(socket), *peer, client_port, options, stats);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto chain = co_await packets.Open(ctx, association->Sink());
  if (!chain) {
    cancel();
    co_return co_await Refuse(*control, ReplyFor(chain.error()));
  }
  transport::IPNetAddr bound_addr("udp", bound.address(), bound.port());
  co_await control->Write(Socks5Reply(Reply::kSucceeded, &bound_addr));
  co_await association->Run(std::move(control), std::move(*chain), std::move(cancel));
}

}  // namespace corvane::socksproxy
