#pragma once

#include <string>
#include <vector>

#include "core/async_condition.h"
#include "transport/happy_eyeballs/resolution.h"

namespace corvane::testing {

// A resolve function whose lookups the test answers, when it chooses, through
// the queue of the latest call.
class ScriptedLookups {
 public:
  struct Call {
    std::string host;
    Context ctx;
    transport::HappyEyeballsResolutionQueuePtr queue;
  };

  transport::HappyEyeballsResolveFunc Resolve() {
    return [this](Context ctx, std::string host) { return Start(std::move(ctx), std::move(host)); };
  }

  const std::vector<Call>& Calls() const { return calls_; }
  Task<void> WaitForCall() {
    return changed_.WaitUntil([this] { return !calls_.empty(); });
  }

  // Answers with addresses given as text; returns when it did.
  TimePoint Answer(const std::vector<std::string>& ips) {
    std::vector<boost::asio::ip::address> parsed;
    for (const std::string& ip : ips) parsed.push_back(boost::asio::ip::make_address(ip));
    calls_.back().queue->Send({std::move(parsed), Error()});
    return Clock::now();
  }
  void Fail(Error err) { calls_.back().queue->Send({{}, std::move(err)}); }
  void End() { calls_.back().queue->Close(); }

 private:
  Task<transport::HappyEyeballsResolutionQueuePtr> Start(Context ctx, std::string host) {
    auto queue = std::make_shared<transport::HappyEyeballsResolutionQueue>();
    calls_.push_back({std::move(host), std::move(ctx), queue});
    changed_.NotifyAll();
    co_return queue;
  }

  std::vector<Call> calls_;
  AsyncCondition changed_;
};

}  // namespace corvane::testing
