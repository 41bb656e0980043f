#pragma once

#include "core/io.h"

namespace corvane {

// Reads until `buffer` is full. The stream ending before the first byte is
// ErrEOF; ending after some but not all of them is ErrUnexpectedEOF, so a
// caller can tell a peer that left between messages from one that left
// inside a message. Other errors come back unchanged with the count so far.
Task<IoResult> ReadFull(Reader& source, Bytes buffer);

}  // namespace corvane
