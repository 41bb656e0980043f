#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/async_condition.h"
#include "core/context.h"
#include "transport/dialers.h"

namespace corvane::transport {

// One connection attempt of a Happy Eyeballs race, shared by the race and
// the task that dials.
struct happyEyeballsAttempt {
  TimePoint started = Clock::now();
  // The dial has returned and its result has been handed over.
  bool returned = false;
  // The dial's result until the race takes it.
  std::optional<Result<StreamConnPtr>> result;
};

// Where attempt tasks hand their results to the race, in the order their
// dials returned.
class attemptResults {
 public:
  void Deliver(const std::shared_ptr<happyEyeballsAttempt>& attempt);
  bool Empty() const { return arrived_.empty(); }
  // The oldest result delivered; the race owns it from here on.
  Result<StreamConnPtr> Take();

  // Complete when the condition holds, or when the waiting coroutine is cancelled.
  Task<void> WaitArrival();
  Task<void> WaitTaken(std::shared_ptr<happyEyeballsAttempt> attempt);

 private:
  std::deque<std::shared_ptr<happyEyeballsAttempt>> arrived_;
  AsyncCondition changed_;
};

// Dials `address` through `dialer` under the race's Context and hands the
// result over, waiting until the race takes it. Once the race has ended
// (`ctx` with it), a connection that nobody took is closed here.
Task<void> runAttempt(std::shared_ptr<happyEyeballsAttempt> attempt, std::shared_ptr<attemptResults> results,
                      StreamDialerPtr dialer, Context ctx, std::string address);

}  // namespace corvane::transport
