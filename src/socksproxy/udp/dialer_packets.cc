#include <algorithm>
#include <string>
#include <unordered_map>

#include "socksproxy/udp/answer_buffer.h"
#include "socksproxy/udp/packet_side.h"

namespace corvane::socksproxy {

namespace {

// One connection of the chain's packet dialer per target, for chains that
// only dial. Each connection's answers come from its target, so they are
// reported as coming from the address the client named.
class DialerPackets final : public ChainPackets {
 public:
  DialerPackets(transport::PacketDialerPtr dialer, size_t max_targets, Context ctx, AnswerSink sink)
      : dialer_(std::move(dialer)), max_targets_(max_targets), ctx_(std::move(ctx)), sink_(std::move(sink)) {}

  Task<Error> Send(ConstBytes payload, const transport::NetAddrPtr& target) override {
    // A run of datagrams to one target shares one address object.
    if (target != last_target_ || !last_) {
      auto conn = co_await ConnectionTo(target);
      if (!conn) co_return conn.error();
    }
    last_->last_used = ++uses_;
    // Held here: closing the association, or a new target pushing this one
    // out, may drop the route while the write still runs.
    transport::ConnectionPtr conn = last_->conn;
    co_return (co_await conn->Write(payload)).err;
  }

  void Close() override {
    closed_ = true;
    for (auto& [text, route] : routes_) route.conn->Close();
    routes_.clear();
    last_ = nullptr;
  }

 private:
  struct Route {
    transport::ConnectionPtr conn;
    uint64_t last_used = 0;
  };

  // Finds or dials the connection to `target` and makes it the last one used.
  Task<Result<transport::ConnectionPtr>> ConnectionTo(const transport::NetAddrPtr& target) {
    if (closed_) co_return Fail(ErrClosed());
    std::string text = target->String();
    auto found = routes_.find(text);
    if (found == routes_.end()) {
      auto conn = co_await dialer_->DialPacket(ctx_, text);
      if (!conn) co_return Fail(conn.error());
      if (closed_) {
        (*conn)->Close();
        co_return Fail(ErrClosed());
      }
      if (routes_.size() >= max_targets_) DropLeastRecentlyUsed();
      found = routes_.emplace(std::move(text), Route{*conn}).first;
      asio::co_spawn(co_await asio::this_coro::executor, ReadAnswers(*conn, target, sink_), asio::detached);
    }
    last_target_ = target;
    last_ = &found->second;
    co_return last_->conn;
  }

  void DropLeastRecentlyUsed() {
    auto oldest = std::min_element(routes_.begin(), routes_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    oldest->second.conn->Close();
    if (&oldest->second == last_) last_ = nullptr;
    routes_.erase(oldest);
  }

  static Task<void> ReadAnswers(transport::ConnectionPtr conn, transport::NetAddrPtr source, AnswerSink sink) {
    AnswerBuffer buffer;
    AnswerFailures failures;
    for (;;) {
      IoResult read = co_await conn->Read(buffer.Payload());
      if (read.err) {
        if (!failures.KeepReading(read.err)) co_return;
        continue;
      }
      failures.Succeeded();
      co_await sink(*source, buffer.Whole(), read.n);
    }
  }

  transport::PacketDialerPtr dialer_;
  size_t max_targets_;
  Context ctx_;
  AnswerSink sink_;
  std::unordered_map<std::string, Route> routes_;
  transport::NetAddrPtr last_target_;
  Route* last_ = nullptr;
  uint64_t uses_ = 0;
  bool closed_ = false;
};

class DialerPacketSide final : public PacketSide {
 public:
  DialerPacketSide(transport::PacketDialerPtr dialer, size_t max_targets)
      : dialer_(std::move(dialer)), max_targets_(max_targets) {}

  Task<Result<std::shared_ptr<ChainPackets>>> Open(Context ctx, AnswerSink sink) const override {
    co_return std::make_shared<DialerPackets>(dialer_, max_targets_, std::move(ctx), std::move(sink));
  }

 private:
  transport::PacketDialerPtr dialer_;
  size_t max_targets_;
};

}  // namespace

PacketSidePtr NewDialerPacketSide(transport::PacketDialerPtr dialer, size_t max_targets) {
  return std::make_shared<DialerPacketSide>(std::move(dialer), std::max<size_t>(max_targets, 1));
}

}  // namespace corvane::socksproxy
