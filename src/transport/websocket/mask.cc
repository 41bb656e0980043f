#include "transport/websocket/mask.h"

#include <cstring>

namespace corvane::websocket {

void maskCopy(uint8_t* out, ConstBytes payload, maskKey key, uint64_t offset) {
  // The key as it lines up with payload[0], repeated to a word. Built from
  // bytes in memory order, so it needs no care for endianness.
  std::array<uint8_t, 8> rotated{};
  for (size_t i = 0; i < rotated.size(); ++i) rotated[i] = key[(offset + i) % key.size()];
  uint64_t word_key = 0;
  std::memcpy(&word_key, rotated.data(), sizeof word_key);

  const uint8_t* in = payload.data();
  size_t size = payload.size();
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
    uint64_t word = 0;
    std::memcpy(&word, in + i, sizeof word);
    word ^= word_key;
    std::memcpy(out + i, &word, sizeof word);
  }
  for (; i < size; ++i) out[i] = in[i] ^ rotated[i % rotated.size()];
}

}  // namespace corvane::websocket
