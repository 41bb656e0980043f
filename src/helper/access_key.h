#pragma once

#include <string_view>

#include "core/error.h"

namespace corvane::helper {

// Filters out keys that are obviously not keys before any real parsing: a
// key passes with an "ss://", "http://" or "https://" prefix, or when it
// holds one of ':', '|' or '@'. Fails with "unrecognized format" otherwise,
// and with CheckConfigSize's error for a key larger than any real one.
Error validateAccessKey(std::string_view key);

}  // namespace corvane::helper
