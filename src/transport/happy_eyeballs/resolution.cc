/*
 * Hands lookup answers from senders to a reader in the order sent, with the end kept as a flag
 * beside them.
 */
#include "transport/happy_eyeballs/resolution.h"

namespace corvane::transport {

void HappyEyeballsResolutionQueue::Send(HappyEyeballsResolution resolution) {
  waiting_.push_back(std::move(resolution));
  changed_.NotifyAll();
}

void HappyEyeballsResolutionQueue::Close() {
  // Answers still queued are received first; Ready() stays true from here on.
  closed_ = true;
  changed_.NotifyAll();
}

std::optional<HappyEyeballsResolution> HappyEyeballsResolutionQueue::TryReceive() {
  if (waiting_.empty()) return std::nullopt;
  HappyEyeballsResolution next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

Task<void> HappyEyeballsResolutionQueue::WaitReady() {
  return changed_.WaitUntil([this] { return Ready(); });
}

}  // namespace corvane::transport
