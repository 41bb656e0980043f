#pragma once

#include <cstdint>

#include "core/result.h"

namespace corvane::shadowsocks {

// Advances a nonce counter as a little-endian integer: byte 0 first, a carry
// moving up only when a byte wraps from 255 to 0. Peers count the same way,
// so any other order desynchronises the stream after 256 blocks.
inline void increment(Bytes counter) {
  for (uint8_t& byte : counter) {
    if (++byte != 0) return;
  }
}

}  // namespace corvane::shadowsocks
