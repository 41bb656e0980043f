#include "transport/happy_eyeballs/race.h"

#include <boost/asio/error.hpp>
#include <deque>
#include <memory>
#include <optional>

#include "core/await_context.h"
#include "transport/address/address.h"
#include "transport/happy_eyeballs/attempt.h"

namespace corvane::transport {

namespace {

using boost::asio::ip::address;

// The IP's text form; a zone, when there is one, stays with it.
std::string ipText(const address& ip) {
  if (ip.is_v6() && ip.to_v6().scope_id() != 0) return ip.to_string();
  return IPString(ip);
}

Task<void> sleepUntil(TimePoint when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(kUseTuple);
}

// One race, from the lookup to the winning connection. Everything here runs
// in the dial's own task; only the attempts run in tasks of their own.
class race {
 public:
  race(asio::any_io_executor executor, StreamDialerPtr dialer, const Context& ctx, std::string port,
       happyEyeballsDelays delays)
      : executor_(std::move(executor)), dialer_(std::move(dialer)), port_(std::move(port)), delays_(delays) {
    std::tie(ctx_, cancel_) = WithCancel(ctx);
  }
  // Lookups still running and attempts still dialing stop with the race.
  ~race() { cancel_(); }
  race(const race&) = delete;
  race& operator=(const race&) = delete;

  Task<Result<StreamConnPtr>> Run(const HappyEyeballsResolveFunc& resolve, std::string host);

 private:
  void takeLookup();
  TimePoint nextAttemptAt() const;
  void startAttempt();
  Task<void> waitForEvent();
  Task<void> waitLookup();
  Error abandoned() const;
  Error failure() const;

  asio::any_io_executor executor_;
  StreamDialerPtr dialer_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::string port_;
  happyEyeballsDelays delays_;

  HappyEyeballsResolutionQueuePtr lookups_;
  bool watchingLookups_ = true;
  std::deque<address> ip6s_;
  std::deque<address> ip4s_;
  std::optional<address> lastDialed_;
  Error lookupErr_;
  Error dialErr_;
  // The lookups as a whole, and every address that has not failed yet.
  size_t opsPending_ = 1;
  std::optional<TimePoint> resolutionDelayEnd_;
  std::shared_ptr<happyEyeballsAttempt> current_;
  std::shared_ptr<attemptResults> results_ = std::make_shared<attemptResults>();
};

Task<Result<StreamConnPtr>> race::Run(const HappyEyeballsResolveFunc& resolve, std::string host) {
  Task<HappyEyeballsResolutionQueuePtr> resolving = resolve(ctx_, std::move(host));
  lookups_ = co_await std::move(resolving);
  while (opsPending_ > 0) {
    if (Error err = ctx_.Err()) co_return Fail(err);
    if (!results_->Empty()) {
      Result<StreamConnPtr> result = results_->Take();
      if (result) co_return result;
      dialErr_ = Join({dialErr_, result.error()});
      --opsPending_;
    } else if (watchingLookups_ && lookups_->Ready()) {
      takeLookup();
    } else if (Clock::now() >= nextAttemptAt()) {
      startAttempt();
    } else {
      co_await waitForEvent();
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return Fail(abandoned());
    }
  }
  co_return Fail(failure());
}

void race::takeLookup() {
  std::optional<HappyEyeballsResolution> resolution = lookups_->TryReceive();
  if (!resolution) {  // The lookups are over.
    watchingLookups_ = false;
    --opsPending_;
    return;
  }
  if (resolution->Err) {
    lookupErr_ = Join({lookupErr_, resolution->Err});
    return;
  }
  for (const address& ip : resolution->IPs) (ip.is_v6() ? ip6s_ : ip4s_).push_back(ip);
  opsPending_ += resolution->IPs.size();
  if (!resolutionDelayEnd_ && !lastDialed_ && ip6s_.empty() && !ip4s_.empty()) {
    resolutionDelayEnd_ = Clock::now() + delays_.resolution;
  }
}

// A time already past when an attempt may start now; the end of time when
// none can.
TimePoint race::nextAttemptAt() const {
  if (ip6s_.empty() && ip4s_.empty()) return TimePoint::max();
  // Only IPv4 known, nothing tried, lookups still running: IPv6 may yet come.
  if (!lastDialed_ && ip6s_.empty() && watchingLookups_) return resolutionDelayEnd_.value();
  if (!current_ || current_->returned) return TimePoint::min();
  return current_->started + delays_.attempt;
}

void race::startAttempt() {
  bool takeIPv4 = ip6s_.empty() || (lastDialed_ && lastDialed_->is_v6() && !ip4s_.empty());
  std::deque<address>& family = takeIPv4 ? ip4s_ : ip6s_;
  address ip = family.front();
  family.pop_front();
  lastDialed_ = ip;
  current_ = std::make_shared<happyEyeballsAttempt>();
  asio::co_spawn(executor_, runAttempt(current_, results_, dialer_, ctx_, JoinHostPort(ipText(ip), port_)),
                 asio::detached);
}

// Until something may have changed; what it was, the loop finds out.
Task<void> race::waitForEvent() {
  using namespace asio::experimental::awaitable_operators;
  Task<void> ended = WaitDone(ctx_);
  Task<void> resultArrived = results_->WaitArrival();
  Task<void> lookupArrived = waitLookup();
  Task<void> attemptDue = sleepUntil(nextAttemptAt());
  auto first = std::move(ended) || std::move(resultArrived) || std::move(lookupArrived) || std::move(attemptDue);
  co_await std::move(first);
}

Task<void> race::waitLookup() {
  if (watchingLookups_) {
    co_await lookups_->WaitReady();
  } else {
    co_await sleepUntil(TimePoint::max());
  }
}

// The dial's own task was cancelled by whoever awaits it.
Error race::abandoned() const {
  if (Error err = ctx_.Err()) return err;
  return FromBoost(asio::error::operation_aborted);
}

Error race::failure() const {
  if (dialErr_) return dialErr_;
  if (lookupErr_) return lookupErr_;
  return Error::New("address lookup returned no IPs");
}

}  // namespace

Task<Result<StreamConnPtr>> raceHappyEyeballs(StreamDialerPtr dialer, HappyEyeballsResolveFunc resolve, Context ctx,
                                              std::string host, std::string port, happyEyeballsDelays delays) {
  race running(co_await asio::this_coro::executor, std::move(dialer), ctx, std::move(port), delays);
  co_return co_await running.Run(resolve, std::move(host));
}

}  // namespace corvane::transport
