#pragma once

#include "core/io.h"

namespace corvane::shadowsocks {

// Reads until `buffer` is full. A stream that ends before the first byte
// gives EOF, one that ends part way unexpected EOF; other errors come back
// as the reader reported them.
Task<Error> readFull(corvane::Reader& reader, Bytes buffer);

}  // namespace corvane::shadowsocks
