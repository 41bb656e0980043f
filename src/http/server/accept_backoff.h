#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <ostream>
#include <string>

#include "core/context.h"

namespace corvane::http {

// Paces an accept loop through a run of failed accepts (out of descriptors,
// say), which would otherwise spin on the listener and flood the log: the
// pause before the next accept doubles from 5 ms up to 1 s. The first failure
// of a run is told at once (a run may never end), and a longer run again in
// one line, with its count, when it ends.
class AcceptBackoff {
 public:
  // The lines go to `log`, each starting with `name` and ": ".
  AcceptBackoff(std::ostream& log, std::string name) : log_(log), name_(std::move(name)) {}
  // A run still going when the loop stops is counted then.
  ~AcceptBackoff() { End(); }
  AcceptBackoff(const AcceptBackoff&) = delete;
  AcceptBackoff& operator=(const AcceptBackoff&) = delete;

  // Counts a failed accept; returns how long to wait before the next one.
  Clock::duration Failed(const boost::system::error_code& ec);
  // An accept succeeded: ends the run of failures, if there is one.
  void End();

 private:
  std::ostream& log_;
  std::string name_;
  size_t failures_ = 0;
  std::string first_error_;
  Clock::duration pause_{};
};

}  // namespace corvane::http
