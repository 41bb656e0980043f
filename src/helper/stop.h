#pragma once

#include <ostream>

namespace corvane::helper {

// `stop`: a running proxy is stopped by a signal or by its parent exiting, so
// this only says so ("STOP_NOT_IMPLEMENTED") and returns 0. It takes no flags.
int stopCmd(std::ostream& out);

}  // namespace corvane::helper
