#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace corvane::testing {

inline constexpr const char* kTcpdumpPath = "/usr/bin/tcpdump";

// One TCP segment as the capture saw it, in arrival order.
struct CapturedSegment {
  uint16_t sourcePort = 0;
  std::string flags;  // as tcpdump prints them: "S", "P.", "F." ...
  uint32_t seq = 0;
  uint32_t length = 0;  // payload bytes
};

// tcpdump capturing the TCP segments that match `filter` on `interface`,
// started through `launcher` (e.g. into a network namespace). Ready once
// the capture is active.
class TcpdumpCapture {
 public:
  TcpdumpCapture(std::vector<std::string> launcher, const std::string& interface, const std::string& filter);
  bool Ready() const { return ready_; }

  // Takes in what tcpdump prints until a segment satisfies `done`; false if
  // `limit` passes or tcpdump ends first.
  bool ReadUntil(const std::function<bool(const CapturedSegment&)>& done, std::chrono::milliseconds limit);

  const std::vector<CapturedSegment>& Segments() const { return segments_; }
  // Every line read so far, for a failing test's message.
  const std::string& Printed() const { return printed_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<CapturedSegment> segments_;
  std::string printed_;
  bool ready_ = false;
};

}  // namespace corvane::testing
