#pragma once

#include <ostream>
#include <span>
#include <string>

namespace corvane::helper {

// Runs the command named by the first of `args` with the rest as its
// arguments and returns the process's exit status.
int dispatchCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace corvane::helper
