#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::testing {

// True when `path` is an executable peer. Without it a test is skipped on a
// developer's machine and fails under CI, where the setup script installs it.
bool PeerAvailable(const std::string& path);

#define CORVANE_REQUIRE_PEER(path)                                                  \
  do {                                                                              \
    if (!::corvane::testing::PeerAvailable(path)) {                                 \
      if (::corvane::testing::RunningUnderCI()) FAIL() << "missing test peer " << path; \
      GTEST_SKIP() << "missing test peer " << path;                                 \
    }                                                                               \
  } while (0)

bool RunningUnderCI();

// Waits until something accepts TCP connections on 127.0.0.1:`port`.
bool WaitForListener(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace corvane::testing
