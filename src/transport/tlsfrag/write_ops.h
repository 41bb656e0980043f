#pragma once

#include <cstddef>

#include "core/io.h"

namespace corvane::tlsfrag {

// How much of each of two buffers one write operation carried.
struct bothWritten {
  size_t first = 0;
  size_t second = 0;
  Error err;
};

// The first min(limit, size) bytes in one write; nothing at all for a limit
// of 0 (but an empty write for empty bytes).
Task<IoResult> writeN(Writer& dst, ConstBytes bytes, size_t limit);

// `p1` followed by `p2` in one write operation: a gather write where `dst`
// offers one (the TCP connection), else the two joined in one buffer. A
// short write is an error.
Task<bothWritten> writeBoth(Writer& dst, ConstBytes p1, ConstBytes p2);

// At most `limit` bytes of `p1` then `p2` in one operation.
Task<bothWritten> writeBothN(Writer& dst, ConstBytes p1, ConstBytes p2, size_t limit);

}  // namespace corvane::tlsfrag
