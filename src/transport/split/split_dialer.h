#pragma once

#include <functional>

#include "transport/dialers.h"
#include "transport/split/split_iterator.h"

namespace corvane::split {

// Gives each new connection a SplitIterator of its own, starting at the
// beginning of the configured list.
using SplitIteratorSource = std::function<SplitIterator()>;

// Dials through `dialer` and splits what each connection sends at the
// positions its iterator gives; reading and everything else is the base
// connection's own.
class splitDialer final : public transport::StreamDialer {
 public:
  splitDialer(transport::StreamDialerPtr dialer, SplitIteratorSource nextSplit)
      : dialer_(std::move(dialer)), nextSplit_(std::move(nextSplit)) {}

  Task<Result<transport::StreamConnPtr>> DialStream(Context ctx, std::string remoteAddr) const override;

 private:
  transport::StreamDialerPtr dialer_;
  SplitIteratorSource nextSplit_;
};

Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer, SplitIteratorSource nextSplit);

}  // namespace corvane::split
