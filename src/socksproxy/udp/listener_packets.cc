/*
 * Carries an association's datagrams to all its targets through one socket. Open obtains the
 * socket, starts a detached coroutine that passes what it reads to the sink, and returns the
 * object used for Send and Close.
 */
#include "socksproxy/udp/answer_buffer.h"
#include "socksproxy/udp/packet_side.h"

namespace corvane::socksproxy {

namespace {

// Every target of the association through one socket of the chain's
// packet listener.
class ListenerPackets final : public ChainPackets, public std::enable_shared_from_this<ListenerPackets> {
 public:
  explicit ListenerPackets(transport::PacketConnectionPtr conn) : conn_(std::move(conn)) {}

  Task<Error> Send(ConstBytes payload, const transport::NetAddrPtr& target) override {
    co_return (co_await conn_->WriteTo(payload, target)).err;
  }
  void Close() override { conn_->Close(); }

  // Static with a shared_ptr parameter, so the coroutine frame keeps the object and its connection
  // alive after the opener lets go. It returns only when KeepReading turns an error down.
  static Task<void> ReadAnswers(std::shared_ptr<ListenerPackets> self, AnswerSink sink) {
    AnswerBuffer buffer;
    AnswerFailures failures;
    for (;;) {
      transport::PacketReadResult read = co_await self->conn_->ReadFrom(buffer.Payload());
      if (read.err) {
        if (!failures.KeepReading(read.err)) co_return;
        continue;
      }
      failures.Succeeded();
      // The sink is awaited before the next read because every read fills the same buffer and
      // would overwrite an answer still in use.
      co_await sink(*read.from, buffer.Whole(), read.n);
    }
  }

 private:
  transport::PacketConnectionPtr conn_;
};

class ListenerPacketSide final : public PacketSide {
 public:
  explicit ListenerPacketSide(transport::PacketListenerPtr listener) : listener_(std::move(listener)) {}

  Task<Result<std::shared_ptr<ChainPackets>>> Open(Context ctx, AnswerSink sink) const override {
    auto conn = co_await listener_->ListenPacket(ctx);
    if (!conn) co_return Fail(conn.error());
    auto packets = std::make_shared<ListenerPackets>(*conn);
    asio::co_spawn(co_await asio::this_coro::executor, ListenerPackets::ReadAnswers(packets, std::move(sink)),
                   asio::detached);
    co_return packets;
  }

 private:
  transport::PacketListenerPtr listener_;
};

}  // namespace

PacketSidePtr NewListenerPacketSide(transport::PacketListenerPtr listener) {
  return std::make_shared<ListenerPacketSide>(std::move(listener));
}

}  // namespace corvane::socksproxy
