#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "core/asio.h"
#include "core/error.h"

// What the program needs of the operating system beyond sockets, one file
// per platform.
namespace corvane::helper {

// Completes once the process with that ID has ended, at once when there is
// no such process.
Task<void> WaitForExit(int64_t pid);

// The requests from outside to stop the program gracefully: interrupt and
// termination signals, or the console's Ctrl+C, Ctrl+Break, close, log-off
// and shut-down events. Made on the loop that serves; the program counts as
// stopped once it is destroyed.
class ShutdownRequests {
 public:
  explicit ShutdownRequests(asio::io_context& io);
  ~ShutdownRequests();
  ShutdownRequests(const ShutdownRequests&) = delete;
  ShutdownRequests& operator=(const ShutdownRequests&) = delete;

  // Completes on the first request, including one that came before the call.
  Task<void> Wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Standard output and error carry exactly the bytes the program writes, so
// the parent reads the same lines on every platform.
void UseBinaryStandardStreams();

// Writes to a connection the peer has closed fail with an error instead of
// ending the process: copies that bypass the socket layer (splice) cannot
// ask for that per call.
void IgnoreBrokenPipes();

// Lets the process hold as many connections as the system allows it, not
// just the conservative default a shell hands down.
void RaiseOpenFilesLimit();

// Lets a restarted proxy bind its port again at once, while never sharing a
// port another process is listening on.
Error SetListenerAddressReuse(asio::ip::tcp::acceptor& acceptor);

}  // namespace corvane::helper
