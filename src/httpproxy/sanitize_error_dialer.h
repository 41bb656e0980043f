#pragma once

#include "transport/dialers.h"

namespace corvane::httpproxy {

// True for a cancellation: the Context's own error, or a socket operation
// aborted by it.
bool isCancelledError(const Error& err);

// What a client may see of an error of the proxy's own chain, whose text can
// name the servers and addresses of the access key: the cancellation error,
// the refusal of a name that resolves to this machine (which says nothing of
// the key), or else "base dial failed".
Error sanitizeError(const Error& err);

// Hides the errors of the proxy's own chain (see sanitizeError).
class sanitizeErrorDialer final : public transport::StreamDialer {
 public:
  explicit sanitizeErrorDialer(transport::StreamDialerPtr dialer) : StreamDialer(std::move(dialer)) {}
  Task<Result<transport::StreamConnPtr>> DialStream(Context ctx, std::string address) const override;

  const transport::StreamDialerPtr StreamDialer;
};

// The same for the datagram side of the proxy's chain, which the parts of a
// "Transport" header build on (DNS queries of a `do53` part, say).
class sanitizeErrorPacketDialer final : public transport::PacketDialer {
 public:
  explicit sanitizeErrorPacketDialer(transport::PacketDialerPtr dialer) : PacketDialer(std::move(dialer)) {}
  Task<Result<transport::ConnectionPtr>> DialPacket(Context ctx, std::string address) const override;

  const transport::PacketDialerPtr PacketDialer;
};

}  // namespace corvane::httpproxy
