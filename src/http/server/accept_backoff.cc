/*
 * Holds the state of one run of failures: Failed opens or extends it, and End closes it so that
 * the next failure starts again at the shortest pause.
 */
#include "http/server/accept_backoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace corvane::http {

namespace {
constexpr Clock::duration kFirstPause = std::chrono::milliseconds(5);
constexpr Clock::duration kLongestPause = std::chrono::seconds(1);
}  // namespace

Clock::duration AcceptBackoff::Failed(const boost::system::error_code& ec) {
  if (failures_++ == 0) {
    first_error_ = ec.message();
    pause_ = kFirstPause;
    log_ << fmt::format("{}: Accept error: {}; retrying", name_, first_error_) << std::endl;
  } else {
    // Gives 5, 10, 20 and so on to 640 ms, then 1 s from the ninth failure on.
    pause_ = std::min(pause_ * 2, kLongestPause);
  }
  return pause_;
}

void AcceptBackoff::End() {
  if (failures_ > 1)
    log_ << fmt::format("{}: Accept error: {} ({} in a row)", name_, first_error_, failures_) << std::endl;
  failures_ = 0;
}

}  // namespace corvane::http
