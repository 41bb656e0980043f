#pragma once

#include <ostream>
#include <span>
#include <string>

namespace corvane::helper {

// `status [-listen A]`: prints "RUNNING" and returns 0 when something accepts
// TCP connections on A, else prints "NOT_RUNNING" and returns 1.
int statusCmd(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace corvane::helper
