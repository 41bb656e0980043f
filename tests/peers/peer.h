#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

// Where a peer listens: an IPv4 address, in a network namespace made by the
// test (empty: the test's own).
struct PeerPlace {
  std::string ip = "127.0.0.1";
  std::string netns;

  // What runs a program there; the program follows.
  std::vector<std::string> Launcher() const;
};

// Waits until something accepts TCP connections on `port` at `place`.
bool WaitForListener(const PeerPlace& place, uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace corvane::testing
