#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <condition_variable>
#include <mutex>

#include "helper/platform.h"

namespace corvane::helper {

namespace {

constexpr auto kAccessRetryPeriod = std::chrono::seconds(2);

// The console's stop events reach a handler on a thread of their own. Once it
// returns, the process is ended soon after for every event but Ctrl+C and
// Ctrl+Break, so it holds that thread until the program has stopped.
struct ConsoleStop {
  std::mutex mutex;
  std::condition_variable stopped_changed;
  ShutdownRequests* requests = nullptr;  // the one that lives, if any
  bool stopped = false;
};

ConsoleStop& Console() {
  static ConsoleStop console;
  return console;
}

bool IsStopEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// "Opened" never means "alive": a process that has ended can be opened while
// anyone holds a handle to it. Its handle is signalled once it has ended,
// so waiting on it covers both. A process we may not open still exists; it
// is tried again every couple of seconds.
Task<void> WaitForExit(int64_t pid) {
  auto executor = co_await asio::this_coro::executor;
  if (pid <= 0 || pid > static_cast<int64_t>(MAXDWORD)) co_return;
  for (;;) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process != nullptr) {
      asio::windows::object_handle handle(executor, process);
      co_await handle.async_wait(kUseTuple);
      co_return;
    }
    if (::GetLastError() != ERROR_ACCESS_DENIED) co_return;  // no such process
    asio::steady_timer retry(executor, kAccessRetryPeriod);
    auto [ec] = co_await retry.async_wait(kUseTuple);
    if (ec) co_return;  // cancelled
  }
}

struct ShutdownRequests::State {
  explicit State(asio::io_context& io) : request(io, asio::steady_timer::time_point::max()) {}

  // Cancelled, on the loop, when a request comes.
  asio::steady_timer request;
  bool requested = false;

  void Request() {
    requested = true;
    request.cancel();
  }

  static BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (!IsStopEvent(event)) return FALSE;
    ConsoleStop& console = Console();
    std::unique_lock lock(console.mutex);
    // Nothing to stop gracefully: the system's default ends the process.
    if (console.requests == nullptr) return FALSE;
    asio::post(console.requests->state_->request.get_executor(), [&console] {
      std::lock_guard on_loop(console.mutex);
      if (console.requests != nullptr) console.requests->state_->Request();
    });
    console.stopped_changed.wait(lock, [&console] { return console.stopped; });
    return TRUE;
  }
};

ShutdownRequests::ShutdownRequests(asio::io_context& io)
    : state_(std::make_unique<State>(io)) {
  ConsoleStop& console = Console();
  {
    std::lock_guard lock(console.mutex);
    console.requests = this;
    console.stopped = false;
  }
  // Added once and never taken out: the system calls the handlers holding
  // its own lock, which removing one waits for, so a removal while the
  // handler waits here for the stop would never return.
  static const bool added = ::SetConsoleCtrlHandler(&State::OnConsoleEvent, TRUE);
  (void)added;
}

ShutdownRequests::~ShutdownRequests() {
  ConsoleStop& console = Console();
  std::lock_guard lock(console.mutex);
  console.requests = nullptr;
  console.stopped = true;
  console.stopped_changed.notify_all();
}

Task<void> ShutdownRequests::Wait() {
  if (!state_->requested) co_await state_->request.async_wait(kUseTuple);
}

// The C runtime would write "\r\n" for each "\n".
void UseBinaryStandardStreams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

// A peer that went away makes a write fail on this platform; there is no
// signal to ignore.
void IgnoreBrokenPipes() {}

// Sockets are not counted against a per-process limit of open files here.
void RaiseOpenFilesLimit() {}

// Here SO_REUSEADDR would let another program bind the very port we listen
// on; exclusive use keeps it ours.
Error SetListenerAddressReuse(asio::ip::tcp::acceptor& acceptor) {
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  boost::system::error_code ec;
  acceptor.set_option(ExclusiveAddressUse(true), ec);
  return FromBoost(ec);
}

}  // namespace corvane::helper
