#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "core/async_condition.h"
#include "core/await_context.h"
#include "support/recording_conn.h"
#include "transport/adaptors.h"

namespace corvane::testing {

// A connection that remembers being closed, and holds nothing of the loop's.
class ClosingConn final : public RecordingConn {
 public:
  Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;
};

// A base dialer whose attempts do what the test planned for their address,
// and remembers each: the address, when it started, the Context it was
// given and how it ended.
class ScriptedDialer {
 public:
  enum class Plan {
    kHang,         // until its Context ends (every address not planned otherwise)
    kConnect,      // at once
    kFail,         // at once, with "dial <address>: connection refused"
    kConnectLate,  // once released, whatever its Context says by then
  };

  struct Attempt {
    std::string address;
    TimePoint started;
    Context ctx;
    bool released = false;
    bool returned = false;
    std::shared_ptr<ClosingConn> conn;  // the connection it made
    Error err;                         // or how it failed
  };

  void Arrange(const std::string& address, Plan plan) { plans_[address] = plan; }

  transport::StreamDialerPtr Dialer() {
    return std::make_shared<transport::FuncStreamDialer>(
        [this](Context ctx, std::string address) { return Dial(std::move(ctx), std::move(address)); });
  }

  // In the order they started.
  const std::deque<Attempt>& Attempts() const { return attempts_; }
  std::string Address(size_t i) const { return i < attempts_.size() ? attempts_[i].address : "<none>"; }

  Task<void> WaitForAttempts(size_t n) {
    return changed_.WaitUntil([this, n] { return attempts_.size() >= n; });
  }
  Task<void> WaitReturned(size_t i) {
    return changed_.WaitUntil([this, i] { return i < attempts_.size() && attempts_[i].returned; });
  }
  // Lets every late attempt so far connect, all in one go.
  void ReleaseAll() {
    for (Attempt& attempt : attempts_) attempt.released = true;
    changed_.NotifyAll();
  }

 private:
  Task<Result<transport::StreamConnPtr>> Dial(Context ctx, std::string address) {
    Attempt& attempt = attempts_.emplace_back(Attempt{address, Clock::now(), ctx, false, false, nullptr, Error()});
    changed_.NotifyAll();
    auto planned = plans_.find(address);
    switch (planned == plans_.end() ? Plan::kHang : planned->second) {
      case Plan::kHang: {
        Task<void> ended = WaitDone(ctx);
        co_await std::move(ended);
        attempt.err = ctx.Err();
        break;
      }
      case Plan::kFail:
        attempt.err = Errorf("dial {}: connection refused", address);
        break;
      case Plan::kConnectLate: {
        Task<void> released = changed_.WaitUntil([&attempt] { return attempt.released; });
        co_await std::move(released);
        attempt.conn = std::make_shared<ClosingConn>();
        break;
      }
      case Plan::kConnect:
        attempt.conn = std::make_shared<ClosingConn>();
        break;
    }
    attempt.returned = true;
    changed_.NotifyAll();
    if (attempt.conn) co_return attempt.conn;
    co_return Fail(attempt.err);
  }

  std::map<std::string, Plan> plans_;
  std::deque<Attempt> attempts_;  // a deque, so attempts in progress keep their place
  AsyncCondition changed_;
};

}  // namespace corvane::testing
