#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// How a child process ended and what it wrote.
struct ProcessOutcome {
  std::string out;         // standard output not already taken by ReadLine
  std::string err;         // standard error
  int exit_status = -1;    // set when the process exited on its own
  int signal = 0;          // set when a signal ended it
  bool timed_out = false;  // the limit passed first; a child still running was killed
};

// A program run with standard input from /dev/null and standard output and
// error captured separately. Every wait is bounded; the destructor kills and
// reaps a child that is still running, so a failing test leaves nothing behind.
class ChildProcess {
 public:
  // Runs the program at path argv[0]. Throws std::system_error if it cannot.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }

  // The next line of standard output without its line feed; nullopt when
  // the stream ends or `limit` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);

  // Sends `signal` to the child.
  void Signal(int signal);

  // Collects the output until both streams end and the child exits. If that
  // takes longer than `limit` the child is killed and the outcome says so.
  ProcessOutcome Wait(std::chrono::milliseconds limit);

 private:
  // Reads whatever is ready on the open streams, waiting at most until
  // `deadline`; notes the child's exit. False when the deadline passed.
  bool Pump(std::chrono::steady_clock::time_point deadline);
  void Reap(bool block);
  void CloseAll();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;  // becomes readable when the child exits
  bool reaped_ = false;
  ProcessOutcome outcome_;
};

// Runs argv to the end, bounded by `limit`.
ProcessOutcome RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace corvane::testing
