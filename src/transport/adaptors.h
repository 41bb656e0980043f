/*
 * Adapts dialing in two directions: a plain function becomes a dialer, and a dialer plus an
 * address becomes an endpoint that needs no address at the call. Each adapter just forwards and
 * hands back the inner task, adding no coroutine of its own.
 */
#pragma once

#include <functional>

#include "transport/dialers.h"

namespace corvane::transport {

// Lets a plain function act as a StreamDialer.
class FuncStreamDialer final : public StreamDialer {
 public:
  using Func = std::function<Task<Result<StreamConnPtr>>(Context, std::string)>;
  explicit FuncStreamDialer(Func dial) : dial_(std::move(dial)) {}
  Task<Result<StreamConnPtr>> DialStream(Context ctx, std::string address) const override {
    // A coroutine lambda stored in dial_ keeps its captures there, not in the task, so this object
    // has to outlive the task it returns.
    return dial_(std::move(ctx), std::move(address));
  }

 private:
  Func dial_;
};

// Lets a plain function act as a PacketDialer.
class FuncPacketDialer final : public PacketDialer {
 public:
  using Func = std::function<Task<Result<ConnectionPtr>>(Context, std::string)>;
  explicit FuncPacketDialer(Func dial) : dial_(std::move(dial)) {}
  Task<Result<ConnectionPtr>> DialPacket(Context ctx, std::string address) const override {
    return dial_(std::move(ctx), std::move(address));
  }

 private:
  Func dial_;
};

// A StreamDialer fixed to one destination.
class StreamDialerEndpoint final : public StreamEndpoint {
 public:
  StreamDialerEndpoint(StreamDialerPtr dialer, std::string address)
      : Dialer(std::move(dialer)), Address(std::move(address)) {}
  // The address goes by value, so the dial has its own copy and the endpoint can be used for
  // further connections.
  Task<Result<StreamConnPtr>> ConnectStream(Context ctx) const override { return Dialer->DialStream(std::move(ctx), Address); }

  const StreamDialerPtr Dialer;
  const std::string Address;
};

// A PacketDialer fixed to one destination.
class PacketDialerEndpoint final : public PacketEndpoint {
 public:
  PacketDialerEndpoint(PacketDialerPtr dialer, std::string address)
      : Dialer(std::move(dialer)), Address(std::move(address)) {}
  Task<Result<ConnectionPtr>> ConnectPacket(Context ctx) const override { return Dialer->DialPacket(std::move(ctx), Address); }

  const PacketDialerPtr Dialer;
  const std::string Address;
};

}  // namespace corvane::transport
