#include "helper/platform.h"

#include <signal.h>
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

}  // namespace corvane::helper
