#pragma once

#include <cstdint>

#include "transport/connection.h"

namespace corvane::tlsfrag {

// `base` with its first TLS record split into two: the first `splitLen`
// payload bytes in the first record when positive, all but the last
// -`splitLen` when not. Reads come straight from `base`.
Result<transport::StreamConnPtr> WrapConnFixedLen(transport::StreamConnPtr base, int64_t splitLen);

}  // namespace corvane::tlsfrag
