#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "config/provider_container.h"
#include "core/context.h"
#include "transport/connection.h"
#include "transport/dialers.h"

namespace corvane::socksproxy {

// Takes one answer to the client: its payload of `n` bytes starts at
// `buffer[kDatagramHeaderRoom]`, with room before it for the header.
using AnswerSink = std::function<Task<void>(const transport::NetAddr& source, Bytes buffer, size_t n)>;

// One association's way out through the chain. Answers go to the sink it
// was opened with until Close.
class ChainPackets {
 public:
  virtual ~ChainPackets() = default;
  virtual Task<Error> Send(ConstBytes payload, const transport::NetAddrPtr& target) = 0;
  virtual void Close() = 0;
};

// The chain's packet side, as the UDP relay uses it.
class PacketSide {
 public:
  virtual ~PacketSide() = default;
  // `ctx` lives as long as the association.
  virtual Task<Result<std::shared_ptr<ChainPackets>>> Open(Context ctx, AnswerSink sink) const = 0;
};

using PacketSidePtr = std::shared_ptr<const PacketSide>;

// How many targets one association of a dialing chain reaches at a time.
inline constexpr size_t kMaxDialedTargets = 64;

// Through a packet listener: one socket for every target of an association.
PacketSidePtr NewListenerPacketSide(transport::PacketListenerPtr listener);
// Through a packet dialer, for chains that only dial: one connection per
// target, at most `max_targets` at a time (the least recently used goes).
PacketSidePtr NewDialerPacketSide(transport::PacketDialerPtr dialer, size_t max_targets = kMaxDialedTargets);

// The packet side of the chain `config_text` describes: its packet
// listener, else its packet dialer, else none (null).
PacketSidePtr NewPacketSide(const config::ProviderContainer& providers, const Context& ctx,
                            std::string_view config_text, size_t max_targets = kMaxDialedTargets);

}  // namespace corvane::socksproxy
