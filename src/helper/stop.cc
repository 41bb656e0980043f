/*
 * Answers with a fixed line and status 0, touching no process.
 */
#include "helper/stop.h"

#include "helper/print.h"

namespace corvane::helper {

int stopCmd(std::ostream& out) {
  Println(out, "STOP_NOT_IMPLEMENTED");
  return 0;
}

}  // namespace corvane::helper
