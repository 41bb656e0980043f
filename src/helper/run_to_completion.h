#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "core/asio.h"

namespace corvane::helper {

// Runs `task` on `io` and returns its value as soon as it completes. Work the
// task leaves pending on `io` is not waited for: the command is finished.
template <typename T>
T RunToCompletion(asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result.emplace(std::move(value));
    io.stop();
  });
  io.restart();  // an earlier call stopped the loop
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace corvane::helper
