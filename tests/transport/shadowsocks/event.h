#pragma once

#include <boost/asio/steady_timer.hpp>

#include "core/asio.h"

namespace corvane::shadowsocks::testing {

// A one-shot signal between coroutines on one io_context: Wait() returns
// once Set() has been called, whether before or after the wait began.
class Event {
 public:
  explicit Event(const asio::any_io_executor& executor) : timer_(executor, asio::steady_timer::time_point::max()) {}

  void Set() {
    set_ = true;
    timer_.cancel();
  }

  Task<void> Wait() {
    while (!set_) co_await timer_.async_wait(kUseTuple);
  }

  bool IsSet() const { return set_; }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace corvane::shadowsocks::testing
