#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/asio.h"

// A property of the code under test that must hold for every input; a
// failure aborts, so the fuzzer keeps the input that broke it.
#define FUZZ_CHECK(condition)                                                             \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (false)

namespace corvane::fuzz {

// Runs the loop until `task` and everything it started have finished.
inline void RunToEnd(asio::io_context& io, Task<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
    done = true;
  });
  io.run();
  FUZZ_CHECK(done);
}

}  // namespace corvane::fuzz
