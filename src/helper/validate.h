#pragma once

#include <ostream>
#include <span>
#include <string>

namespace corvane::helper {

// `validate -access-key K [-timeout D]`: builds K's transport chain and opens
// one connection through it to a well-known HTTPS endpoint, all within D.
// Prints "VALID" and returns 0, or an "INVALID:" line and returns 1; usage
// errors return 2.
int validateCmd(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace corvane::helper
