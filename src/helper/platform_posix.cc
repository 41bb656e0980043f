#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <limits>

#include "helper/platform.h"

namespace corvane::helper {

namespace {

constexpr auto kExitCheckPeriod = std::chrono::seconds(2);

// Whether a process with that ID exists: a lookup probed with the null signal.
bool pidExists(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing; it only reports whether the process is there.
  // A process we may not signal still exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

// A process that is not our child gives no notice of its end: it is looked
// for every couple of seconds.
Task<void> WaitForExit(int64_t pid) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  while (pidExists(pid)) {
    ticker.expires_after(kExitCheckPeriod);
    auto [ec] = co_await ticker.async_wait(kUseTuple);
    if (ec) co_return;  // cancelled
  }
}

struct ShutdownRequests::State {
  explicit State(asio::io_context& io) : signals(io, SIGINT, SIGTERM) {}
  asio::signal_set signals;
};

ShutdownRequests::ShutdownRequests(asio::io_context& io) : state_(std::make_unique<State>(io)) {}

ShutdownRequests::~ShutdownRequests() = default;

// A signal that came before the wait is queued by the set and completes it.
Task<void> ShutdownRequests::Wait() { co_await state_->signals.async_wait(kUseTuple); }

// Nothing translates line ends here.
void UseBinaryStandardStreams() {}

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
