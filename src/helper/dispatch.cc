/*
 * Routes the first word of a command line to its handler and returns that handler's exit status,
 * or 2 with a message on `err` when the word is missing or unknown.
 */
#include "helper/dispatch.h"

#include <fmt/format.h>

#include "helper/print.h"
#include "helper/start.h"
#include "helper/status.h"
#include "helper/stop.h"
#include "helper/validate.h"

namespace corvane::helper {

int dispatchCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    // validate is left out on purpose: the parent application only drives these three.
    Println(err, "error: missing command. use: start|status|stop");
    return 2;
  }
  const std::string& command = args.front();
  // Relies on the empty case having returned above; a lone command gives an empty `rest`.
  std::span<const std::string> rest = args.subspan(1);
  if (command == "start") return startCmd(rest, out, err);
  if (command == "status") return statusCmd(rest, out, err);
  if (command == "validate") return validateCmd(rest, out, err);
  // Receives no arguments, so words after "stop" are ignored.
  if (command == "stop") return stopCmd(out);
  Println(err, fmt::format("error: unknown command {:?}", command));
  return 2;
}

}  // namespace corvane::helper
