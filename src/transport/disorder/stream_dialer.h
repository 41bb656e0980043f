#pragma once

#include <cstdint>
#include <memory>

#include "transport/dialers.h"

namespace corvane::disorder {

// Sends write number `disorderPacketN` (counting from 0) of every connection
// with hop limit 1. The base must hand out plain TCP connections, whose
// socket options it changes.
class disorderDialer final : public transport::StreamDialer {
 public:
  disorderDialer(transport::StreamDialerPtr dialer, int64_t disorderPacketN)
      : dialer_(std::move(dialer)), disorderPacketN_(disorderPacketN) {}
  Task<Result<transport::StreamConnPtr>> DialStream(Context ctx, std::string remoteAddr) const override;

 private:
  transport::StreamDialerPtr dialer_;
  int64_t disorderPacketN_;
};

Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer, int64_t disorderPacketN);

}  // namespace corvane::disorder
