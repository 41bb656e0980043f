#include "helper/platform.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <limits>

namespace corvane::helper {

bool pidExists(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing; it only reports whether the process is there.
  // A process we may not signal still exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

asio::signal_set ShutdownSignals(asio::io_context& io) { return asio::signal_set(io, SIGINT, SIGTERM); }

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void RaiseOpenFilesLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// On this platform the option only skips the wait for old connections of the
// port to time out; an active listener still makes the bind fail.
Error SetListenerAddressReuse(asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  return FromBoost(ec);
}

}  // namespace corvane::helper
