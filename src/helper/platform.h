#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>

#include "core/asio.h"
#include "core/error.h"

namespace corvane::helper {

// Whether a process with that ID exists: a lookup probed with the null signal.
bool pidExists(int64_t pid);

// The signals that stop the proxy: interrupt and termination.
asio::signal_set ShutdownSignals(asio::io_context& io);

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
