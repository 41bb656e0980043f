#pragma once

#include <ostream>
#include <span>
#include <string>

namespace corvane::helper {

// `start -access-key K [-listen A] [-parent-pid P]`: runs the local proxy
// through K's transport chain. Returns the process's exit status.
int startCmd(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace corvane::helper
