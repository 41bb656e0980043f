#pragma once

#include <fmt/format.h>

#include <iterator>
#include <ostream>
#include <string>

#include "core/error.h"

namespace corvane::helper {

// Writes one line of output: the items separated by single spaces and ended
// by a line feed; an Error prints as its message. The line is flushed at once
// because the parent application reads it as soon as it arrives.
template <typename... Items>
void Println(std::ostream& out, const Items&... items) {
  std::string line;
  bool first = true;
  auto append = [&](const auto& item) {
    if (!first) line += ' ';
    first = false;
    fmt::format_to(std::back_inserter(line), "{}", item);
  };
  (append(items), ...);
  line += '\n';
  out << line;
  out.flush();
}

}  // namespace corvane::helper
