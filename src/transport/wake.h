#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <utility>

#include "core/asio.h"
#include "core/result.h"

namespace corvane::transport {

// The side of a wake-up that a background thread holds. Notify() may be
// called from any thread; destroying the notifier notifies too.
class WakeNotifier {
 public:
  explicit WakeNotifier(int fd) : fd_(fd) {}
  ~WakeNotifier() { Notify(); }
  WakeNotifier(const WakeNotifier&) = delete;
  WakeNotifier& operator=(const WakeNotifier&) = delete;
  void Notify();

 private:
  int fd_;
};

// The side of a wake-up that a coroutine on the event loop waits on. It owns
// its end alone, so a waiter that is gone (cancelled, or its loop destroyed)
// leaves the notifying thread nothing of the loop's to touch.
class WakeWaiter {
 public:
  explicit WakeWaiter(boost::asio::posix::stream_descriptor end) : end_(std::move(end)) {}
  // Completes once notified; fails when the wait is cancelled.
  Task<Error> Wait();

 private:
  boost::asio::posix::stream_descriptor end_;
};

// A new wake-up whose waiter runs on `executor`; fails when the system is out
// of descriptors.
Result<std::pair<WakeWaiter, std::unique_ptr<WakeNotifier>>> NewWake(const boost::asio::any_io_executor& executor);

}  // namespace corvane::transport
