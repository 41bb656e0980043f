#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "core/error.h"

namespace corvane {

// The outcome of a call that returns one value or an error.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The outcome of a read or write: a write can fail after some bytes went out,
// so the count is reported beside the error.
struct IoResult {
  size_t n = 0;
  Error err;
};

// The outcome of a whole copy.
struct CopyResult {
  int64_t n = 0;
  Error err;
};

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

}  // namespace corvane
