/*
 * Implements a tree of cancellable contexts with deadlines. Each derived state holds its parent
 * and registers a callback with it, so a cancel travels from parent to children. Deadlines are
 * compared with the clock on request: no timer runs here, and a passing deadline by itself calls
 * no callbacks.
 */
#include "core/context.h"

#include <vector>

namespace corvane {

struct ContextState {
  std::shared_ptr<ContextState> parent;
  Context::Registration parent_registration;
  std::optional<TimePoint> deadline;
  Error canceled;
  // Starts at 1, so an id of 0 matches no callback.
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;

  void Cancel(const Error& why) {
    // The first cancel wins; later ones change neither the reason nor run callbacks again.
    if (canceled) return;
    // A deadline that already passed stays the reason the Context ended.
    canceled = deadline && Clock::now() >= *deadline ? ErrDeadlineExceeded() : why;
    // Callbacks may register or remove others; take them out first.
    auto pending = std::move(callbacks);
    callbacks.clear();
    for (auto& [id, callback] : pending) callback();
  }
};

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // `old` takes over the current registration and removes its callback when it is destroyed at
    // the end of this block.
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  // The link is weak, so a registration may outlive its Context and then has nothing to remove.
  if (auto state = state_.lock()) {
    std::erase_if(state->callbacks, [this](const auto& entry) { return entry.first == id_; });
  }
}

Context Context::Background() {
  static const auto background = std::make_shared<ContextState>();
  return Context(background);
}

Error Context::Err() const {
  if (state_->canceled) return state_->canceled;
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return {};
}

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

Context::Registration Context::OnCancel(std::function<void()> callback) const {
  // On a Context already cancelled the callback runs at once, inside this call, and there is
  // nothing left to unregister.
  if (state_->canceled) {
    callback();
    return {};
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace_back(id, std::move(callback));
  return Registration(state_, id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // The maximum time point stands for no deadline of its own; one inherited from the parent still
  // applies.
  return WithDeadline(parent, TimePoint::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto state = std::make_shared<ContextState>();
  state->parent = parent.state_;
  state->deadline = parent.state_->deadline;
  // A child can shorten the parent's deadline but not extend it: with 10 seconds left on the
  // parent, asking for 30 keeps 10.
  if (deadline != TimePoint::max() && (!state->deadline || deadline < *state->deadline)) {
    state->deadline = deadline;
  }
  // A strong pointer in the parent's callback would form a cycle, since the child already owns its
  // parent.
  std::weak_ptr<ContextState> weak = state;
  // The callback can run right here if the parent is already cancelled, so `parent` must be set
  // before this. Cancel stores the reason before it runs callbacks, so the child finds it there.
  state->parent_registration = parent.OnCancel([weak] {
    if (auto self = weak.lock()) self->Cancel(self->parent->canceled);
  });
  CancelFunc cancel = [weak] {
    if (auto self = weak.lock()) self->Cancel(ErrCanceled());
  };
  return {Context(std::move(state)), std::move(cancel)};
}

// A timeout too long to add to the clock means no deadline at all rather
// than one that wraps around into the past.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  // The clock is read once, so the overflow test and the sum use the same instant.
  TimePoint now = Clock::now();
  if (timeout >= TimePoint::max() - now) return WithDeadline(parent, TimePoint::max());
  return WithDeadline(parent, now + timeout);
}

}  // namespace corvane
