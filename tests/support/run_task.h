#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/asio.h"

namespace corvane::testing {

// At most what a task that talks only to loopback may take: a hung one fails
// its test in seconds, and a busy machine still needs far less.
inline constexpr std::chrono::seconds kLoopbackLimit(10);

// Runs `io` until `task` completes (other work on it is left pending) and
// returns the task's value. Fails the test
// (instead of hanging) if the loop has not finished it within `limit`.
template <typename T>
T RunTask(asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!result) ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
  return result ? std::move(*result) : T{};
}

inline void RunTask(asio::io_context& io, Task<void> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!done) ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
}

}  // namespace corvane::testing
