/*
 * Runs one dial and passes its result to the race through a queue, then waits until the result is
 * taken or the race ends. One condition signals both arrival and pickup.
 */
#include "transport/happy_eyeballs/attempt.h"

#include "core/await_context.h"

namespace corvane::transport {

// The result must be set before this call, since Take reads it unchecked.
void attemptResults::Deliver(const std::shared_ptr<happyEyeballsAttempt>& attempt) {
  attempt->returned = true;
  arrived_.push_back(attempt);
  changed_.NotifyAll();
}

// The queue must not be empty; WaitArrival or Empty tells when it is not.
Result<StreamConnPtr> attemptResults::Take() {
  std::shared_ptr<happyEyeballsAttempt> attempt = std::move(arrived_.front());
  arrived_.pop_front();
  Result<StreamConnPtr> result = std::move(*attempt->result);
  // Moving the value out leaves the optional engaged; the reset is what WaitTaken looks for.
  attempt->result.reset();
  changed_.NotifyAll();
  return result;
}

Task<void> attemptResults::WaitArrival() {
  return changed_.WaitUntil([this] { return !arrived_.empty(); });
}

Task<void> attemptResults::WaitTaken(std::shared_ptr<happyEyeballsAttempt> attempt) {
  return changed_.WaitUntil([attempt = std::move(attempt)] { return !attempt->result; });
}

Task<void> runAttempt(std::shared_ptr<happyEyeballsAttempt> attempt, std::shared_ptr<attemptResults> results,
                      StreamDialerPtr dialer, Context ctx, std::string address) {
  Task<Result<StreamConnPtr>> dial = dialer->DialStream(ctx, std::move(address));
  attempt->result = co_await std::move(dial);
  // If the race is already over, delivery is skipped and the close below applies.
  if (!ctx.Err()) {
    results->Deliver(attempt);
    using namespace asio::experimental::awaitable_operators;
    Task<void> taken = results->WaitTaken(attempt);
    Task<void> raceOver = WaitDone(ctx);
    auto either = std::move(taken) || std::move(raceOver);
    co_await std::move(either);
  }
  if (attempt->result && *attempt->result) (**attempt->result)->Close();
}

}  // namespace corvane::transport
