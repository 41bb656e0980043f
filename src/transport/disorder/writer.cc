#include "transport/disorder/writer.h"

#include <optional>
#include <vector>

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

Task<CopyResult> disorderWriter::ReadFrom(Reader& source) {
  CopyResult total;
  if (writesToDisorder_ >= 0) {
    std::vector<uint8_t> buffer(kCopyBufferSize);
    const std::function<bool()> counting = [this] { return writesToDisorder_ >= 0; };
    PartialCopy counted = co_await CopyBufferWhile(*this, source, buffer, counting);
    if (counted.ended) co_return counted.copied;
    total = counted.copied;
  }
  // Past the chosen write nothing counts: the connection copies the rest by
  // its fastest path (a splice from a TCP client).
  CopyResult rest = co_await Copy(*conn_, source);
  co_return CopyResult{total.n + rest.n, rest.err};
}

}  // namespace corvane::disorder
