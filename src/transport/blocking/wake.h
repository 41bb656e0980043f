#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <utility>

#include "core/asio.h"
#include "core/result.h"

#if defined(_WIN32)
#include <boost/asio/windows/object_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace corvane::transport {

#if defined(_WIN32)
// An event, set to wake.
using WakeHandle = void*;
using WakeEnd = boost::asio::windows::object_handle;
#else
// The write end of a pipe, closed to wake.
using WakeHandle = int;
using WakeEnd = boost::asio::posix::stream_descriptor;
#endif

// The side of a wake-up that a background thread holds. Notify() may be
// called from any thread; destroying the notifier notifies too.
class WakeNotifier {
 public:
  explicit WakeNotifier(WakeHandle handle) : handle_(handle) {}
  ~WakeNotifier() { Notify(); }
  WakeNotifier(const WakeNotifier&) = delete;
  WakeNotifier& operator=(const WakeNotifier&) = delete;
  void Notify();

 private:
  WakeHandle handle_;
};

// The side of a wake-up that a coroutine on the event loop waits on. It owns
// its end alone, so a waiter that is gone (cancelled, or its loop destroyed)
// leaves the notifying thread nothing of the loop's to touch.
class WakeWaiter {
 public:
  explicit WakeWaiter(WakeEnd end) : end_(std::move(end)) {}
  // Completes once notified; fails when the wait is cancelled.
  Task<Error> Wait();

 private:
  WakeEnd end_;
};

// A new wake-up whose waiter runs on `executor`; fails when the system is out
// of descriptors or handles.
Result<std::pair<WakeWaiter, std::unique_ptr<WakeNotifier>>> NewWake(const boost::asio::any_io_executor& executor);

}  // namespace corvane::transport
