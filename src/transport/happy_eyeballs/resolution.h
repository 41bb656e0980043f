#pragma once

#include <boost/asio/ip/address.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async_condition.h"
#include "core/context.h"

namespace corvane::transport {

// One lookup's answer: addresses, or the error that replaced them. An error
// makes any addresses beside it count for nothing.
struct HappyEyeballsResolution {
  std::vector<boost::asio::ip::address> IPs;
  Error Err;
};

// What a resolve function hands the Happy Eyeballs dialer: any number of
// resolutions, then the end. Senders never wait (the queue holds everything
// sent), so lookups finish even when the dialer has stopped reading. Used
// from the event loop's thread only.
class HappyEyeballsResolutionQueue {
 public:
  void Send(HappyEyeballsResolution resolution);
  // After the last Send.
  void Close();

  // Something to receive: a resolution, or the end.
  bool Ready() const { return !waiting_.empty() || closed_; }
  // The oldest resolution not yet received; none when nothing is waiting,
  // which after Close means the end.
  std::optional<HappyEyeballsResolution> TryReceive();
  // Completes once Ready(), or when the waiting coroutine is cancelled.
  Task<void> WaitReady();

 private:
  std::deque<HappyEyeballsResolution> waiting_;
  bool closed_ = false;
  AsyncCondition changed_;
};

using HappyEyeballsResolutionQueuePtr = std::shared_ptr<HappyEyeballsResolutionQueue>;

// Starts looking `host` up and returns the queue at once; the lookups go on
// in tasks of their own and should stop when `ctx` ends.
using HappyEyeballsResolveFunc = std::function<Task<HappyEyeballsResolutionQueuePtr>(Context ctx, std::string host)>;

}  // namespace corvane::transport
