/*
 * Interfaces for opening streams and datagram channels, which differ in who settles the
 * destination: a dialer is given an address with each call, an endpoint takes none, so its
 * implementation must already know where to go. The methods are const and the shared pointers
 * point to const objects, so one instance can serve many callers.
 */
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "transport/connection.h"

namespace corvane::transport {

class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  virtual Task<Result<StreamConnPtr>> DialStream(Context ctx, std::string address) const = 0;
};

class StreamEndpoint {
 public:
  virtual ~StreamEndpoint() = default;
  virtual Task<Result<StreamConnPtr>> ConnectStream(Context ctx) const = 0;
};

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual Task<Result<ConnectionPtr>> DialPacket(Context ctx, std::string address) const = 0;
};

class PacketEndpoint {
 public:
  virtual ~PacketEndpoint() = default;
  virtual Task<Result<ConnectionPtr>> ConnectPacket(Context ctx) const = 0;
};

// Yields an unconnected PacketConnection, where each datagram carries its own peer address, unlike
// the Connection a packet dialer or endpoint returns.
class PacketListener {
 public:
  virtual ~PacketListener() = default;
  virtual Task<Result<PacketConnectionPtr>> ListenPacket(Context ctx) const = 0;
};

using StreamDialerPtr = std::shared_ptr<const StreamDialer>;
using StreamEndpointPtr = std::shared_ptr<const StreamEndpoint>;
using PacketDialerPtr = std::shared_ptr<const PacketDialer>;
using PacketEndpointPtr = std::shared_ptr<const PacketEndpoint>;
using PacketListenerPtr = std::shared_ptr<const PacketListener>;

}  // namespace corvane::transport
