#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace corvane::config {

// Name=value pairs in URL query form ("&"-separated, percent-escapes decoded,
// "+" a space), grouped by the name as written, in order of first appearance.
using QueryValues = std::vector<std::pair<std::string, std::vector<std::string>>>;
Result<QueryValues> ParseQuery(std::string_view text);

// The option list of a scheme: each known name (lower case) and where its
// value goes; a name not given leaves it empty. Names in `text` match without
// regard to case; each must have exactly one value; any other name fails with
// "unsupported option %v".
struct OptionField {
  std::string_view name;
  std::optional<std::string>* value;
  // How the count message names the option, when not by `name`.
  std::string_view shown = {};
};
Error ParseOptions(std::string_view text, std::initializer_list<OptionField> fields);

}  // namespace corvane::config
