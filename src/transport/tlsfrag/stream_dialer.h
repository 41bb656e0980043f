#pragma once

#include <cstdint>

#include "transport/dialers.h"

namespace corvane::tlsfrag {

// Dials through `base` and splits the first TLS record of every connection
// as WrapConnFixedLen does. A splitLen of 0 gives `base` itself.
Result<transport::StreamDialerPtr> NewFixedLenStreamDialer(transport::StreamDialerPtr base, int64_t splitLen);

}  // namespace corvane::tlsfrag
