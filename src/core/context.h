#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace corvane {

struct ContextState;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A cancellation token with an optional deadline. Copies share state.
// A Context is used from the event loop's thread only.
class Context {
 public:
  // Removes a callback registered with OnDone when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    Registration(std::weak_ptr<ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<ContextState> state_;
    uint64_t id_ = 0;
  };

  // Never cancelled, no deadline.
  static Context Background();

  // ErrCanceled or ErrDeadlineExceeded once the Context has ended; success before.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Runs `callback` once when the Context is cancelled (not when its deadline
  // passes: waiters compare against Deadline() with their own timer). Runs at
  // once if already cancelled.
  [[nodiscard]] Registration OnCancel(std::function<void()> callback) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, TimePoint deadline);
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace corvane
