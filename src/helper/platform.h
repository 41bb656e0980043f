#pragma once

#include <boost/asio/signal_set.hpp>
#include <cstdint>

#include "core/asio.h"

namespace corvane::helper {

// Whether a process with that ID exists: a lookup probed with the null signal.
bool pidExists(int64_t pid);

// The signals that stop the proxy: interrupt and termination.
asio::signal_set ShutdownSignals(asio::io_context& io);

}  // namespace corvane::helper
