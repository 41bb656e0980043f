#include "transport/disorder/writer.h"

#include <optional>

namespace corvane::disorder {

Task<IoResult> disorderWriter::Write(ConstBytes data) {
  std::optional<int> restoreTo;
  if (writesToDisorder_ == 0) {
    auto hopLimit = tcpOptions_->HopLimit();
    if (!hopLimit) co_return IoResult{0, Errorf("failed to get the hop limit: {}", hopLimit.error())};
    if (Error err = tcpOptions_->SetHopLimit(1)) {
      co_return IoResult{0, Errorf("failed to set the hop limit to 1: {}", err)};
    }
    restoreTo = *hopLimit;
  }
  IoResult written = co_await conn_->Write(data);
  // A failed write still used up its turn.
  if (writesToDisorder_ >= 0) --writesToDisorder_;
  if (restoreTo) {
    if (Error err = tcpOptions_->SetHopLimit(*restoreTo)) {
      written.err = Errorf("failed to set the hop limit {}: {}", *restoreTo, err);
    }
  }
  co_return written;
}

}  // namespace corvane::disorder
