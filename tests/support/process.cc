/*
 * Runs a program with its output on two pipes and gathers what it writes and how it ended. The
 * constructor spawns the child and opens a pidfd for it; ReadLine and Wait then loop over Pump,
 * which polls the pipes and the pidfd and hands them to Drain and Reap. Output piles up in
 * outcome_, and ReadLine takes lines out of it, so Wait returns the rest. Once reaped_ is set, the
 * pid is no longer signalled.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace corvane::testing {

namespace {

using std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Leaves -1 behind, so a second call does nothing and the loops below can tell that a stream has
// ended.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what is ready on `fd`; closes it at end of stream.
void Drain(int& fd, std::string& into) {
  std::array<char, 65536> buffer;
  // One read per wakeup: the pipe is blocking, so another read on an empty pipe could hang past
  // the deadline.
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n > 0) {
    into.append(buffer.data(), static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    CloseFd(fd);
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::array<int, 2> out_pipe;
  std::array<int, 2> err_pipe;
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) ThrowErrno(errno, "pipe2");
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    // close() may overwrite errno, so the cause is kept first.
    int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ThrowErrno(error, "pipe2");
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec, but the copies dup2 makes are not, so the child keeps just
  // these. The parent closes its own write ends after the spawn; otherwise end of stream would
  // never arrive.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (error != 0) {
    CloseAll();
    ThrowErrno(error, "posix_spawn");
  }
  // Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
  pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pid_fd_ < 0) {
    error = errno;
    ::kill(pid_, SIGKILL);
    Reap(true);
    CloseAll();
    ThrowErrno(error, "pidfd_open");
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  CloseAll();
}

void ChildProcess::CloseAll() {
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  CloseFd(pid_fd_);
}

void ChildProcess::Reap(bool block) {
  if (reaped_) return;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // Without blocking, 0 means the child still runs; nothing changes and a later round can try
  // again.
  if (done != pid_) return;
  reaped_ = true;
  CloseFd(pid_fd_);
  if (WIFEXITED(status)) outcome_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
}

bool ChildProcess::Pump(steady_clock::time_point deadline) {
  // Rounded up: 0.4 ms left becomes 1 ms, not 0, which would report the deadline too early.
  auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  if (remaining.count() <= 0) return false;
  // poll() skips negative descriptors, so closed streams need no special case.
  std::array<pollfd, 3> fds{pollfd{out_fd_, POLLIN, 0}, pollfd{err_fd_, POLLIN, 0}, pollfd{pid_fd_, POLLIN, 0}};
  int ready = ::poll(fds.data(), fds.size(), static_cast<int>(remaining.count()));
  if (ready < 0 && errno != EINTR) ThrowErrno(errno, "poll");
  // An interrupted poll returns true, so the caller loops and the deadline is checked afresh.
  if (ready <= 0) return ready < 0 || steady_clock::now() < deadline;
  if (fds[0].revents != 0) Drain(out_fd_, outcome_.out);
  if (fds[1].revents != 0) Drain(err_fd_, outcome_.err);
  if (fds[2].revents != 0) Reap(false);
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    if (size_t end = outcome_.out.find('\n'); end != std::string::npos) {
      std::string line = outcome_.out.substr(0, end);
      outcome_.out.erase(0, end + 1);
      return line;
    }
    // A last piece without a line feed stays in outcome_.out for Wait.
    if (out_fd_ < 0 || !Pump(deadline)) return std::nullopt;
  }
}

void ChildProcess::Signal(int signal) {
  if (!reaped_ && ::kill(pid_, signal) != 0) ThrowErrno(errno, "kill");
}

ProcessOutcome ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  // A grandchild that inherited the pipes can keep this waiting after the child's exit, up to the
  // limit.
  while (out_fd_ >= 0 || err_fd_ >= 0 || !reaped_) {
    if (!Pump(deadline)) {
      outcome_.timed_out = true;
      // Once reaped, the ID may belong to another process already.
      if (!reaped_) ::kill(pid_, SIGKILL);
      Reap(true);
      break;
    }
  }
  CloseAll();
  return outcome_;
}

ProcessOutcome RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return ChildProcess(argv).Wait(limit);
}

}  // namespace corvane::testing
