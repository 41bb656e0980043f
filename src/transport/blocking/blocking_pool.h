#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/asio.h"
#include "core/error.h"

namespace corvane::transport {

// Runs blocking calls (system lookups, the system's certificate checks) on
// background threads, up to `max_threads` at once, so the loop never waits
// on them. A call cannot be interrupted: one whose waiter gives up runs on
// unobserved; one that has not started yet is dropped, and neither holds up
// the calls behind it. Nothing ever waits for the threads: a process may
// exit with a call still in progress.
class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads);

  // Runs `call` on a pool thread and completes once it has returned, when
  // what it wrote is the waiter's to read. Fails without running it when no
  // thread can be had; a cancelled wait fails with the cancellation and
  // leaves the call behind.
  Task<Error> Run(std::function<void()> call);

  struct Job;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::transport
