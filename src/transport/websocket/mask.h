#pragma once

#include <array>
#include <cstdint>

#include "core/result.h"

namespace corvane::websocket {

using maskKey = std::array<uint8_t, 4>;

// Copies `payload` into `out` (at least as long) XORed with `key`, where
// `payload` starts `offset` bytes into the frame's payload, so a frame can be
// masked in pieces. Runs eight bytes at a time.
void maskCopy(uint8_t* out, ConstBytes payload, maskKey key, uint64_t offset);

}  // namespace corvane::websocket
