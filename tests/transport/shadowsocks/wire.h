#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/shadowsocks/cipher.h"

namespace corvane::shadowsocks::testing {

inline std::string Pattern(size_t size, uint8_t seed = 0) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed) % 251);
  return out;
}

inline std::vector<uint8_t> FixedSalt(size_t size) {
  std::vector<uint8_t> salt(size);
  for (size_t i = 0; i < size; ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
  return salt;
}

// The nonce of the index-th sealed block of a direction, written out from
// the index rather than counted, so the code under test's counter is checked
// against an independent value.
inline std::vector<uint8_t> NonceFor(uint64_t index, size_t size = 12) {
  std::vector<uint8_t> nonce(size, 0);
  for (size_t i = 0; i < size && i < 8; ++i) nonce[i] = static_cast<uint8_t>(index >> (8 * i));
  return nonce;
}

// What a peer sees in one direction of a stream.
struct DecodedStream {
  std::vector<uint8_t> salt;
  std::vector<std::string> chunks;

  std::string Payload() const {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    return all;
  }
  std::vector<size_t> ChunkSizes() const {
    std::vector<size_t> sizes;
    for (const std::string& chunk : chunks) sizes.push_back(chunk.size());
    return sizes;
  }
};

// Decodes bytes written by a Writer as the peer would, with an AEAD from
// `key` (made apart from the writer's). Any malformation fails the test.
inline DecodedStream DecodeStream(const EncryptionKey& key, std::string_view wire) {
  DecodedStream out;
  size_t salt_size = key.SaltSize();
  size_t tag = key.TagSize();
  if (wire.size() < salt_size) {
    ADD_FAILURE() << "stream of " << wire.size() << " bytes is shorter than the salt";
    return out;
  }
  out.salt.assign(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(salt_size));
  auto aead = key.NewAEAD(out.salt);
  if (!aead) {
    ADD_FAILURE() << aead.error().Message();
    return out;
  }
  std::vector<uint8_t> rest(wire.begin() + static_cast<std::ptrdiff_t>(salt_size), wire.end());
  size_t offset = 0;
  uint64_t block = 0;
  while (offset < rest.size()) {
    if (rest.size() - offset < 2 + tag) {
      ADD_FAILURE() << "truncated length block at " << offset;
      return out;
    }
    Bytes length_block(rest.data() + offset, 2 + tag);
    if (!(*aead)->Open(NonceFor(block++), length_block)) {
      ADD_FAILURE() << "length block " << block - 1 << " does not open";
      return out;
    }
    size_t length = (size_t{length_block[0]} << 8) | length_block[1];
    EXPECT_LE(length, 0x3FFFu) << "the writer never sets the top bits";
    offset += 2 + tag;
    if (rest.size() - offset < length + tag) {
      ADD_FAILURE() << "truncated payload block at " << offset;
      return out;
    }
    Bytes payload_block(rest.data() + offset, length + tag);
    if (!(*aead)->Open(NonceFor(block++), payload_block)) {
      ADD_FAILURE() << "payload block " << block - 1 << " does not open";
      return out;
    }
    out.chunks.emplace_back(payload_block.begin(), payload_block.begin() + static_cast<std::ptrdiff_t>(length));
    offset += length + tag;
  }
  return out;
}

// Builds what a server sends: salt, then chunks sealed with index nonces.
// The length field is given raw so tests can set the reserved top bits.
class WireBuilder {
 public:
  WireBuilder(const EncryptionKey& key, std::vector<uint8_t> salt) : tag_(key.TagSize()) {
    wire_.assign(salt.begin(), salt.end());
    auto aead = key.NewAEAD(salt);
    if (!aead) ADD_FAILURE() << aead.error().Message();
    aead_ = std::move(*aead);
  }

  WireBuilder& Chunk(std::string_view payload) { return Chunk(static_cast<uint16_t>(payload.size()), payload); }

  WireBuilder& Chunk(uint16_t length_field, std::string_view payload) {
    std::vector<uint8_t> block{static_cast<uint8_t>(length_field >> 8), static_cast<uint8_t>(length_field)};
    length_offsets_.push_back(wire_.size());
    Seal(block);
    payload_offsets_.push_back(wire_.size());
    Seal(std::vector<uint8_t>(payload.begin(), payload.end()));
    return *this;
  }

  const std::string& Wire() const { return wire_; }
  size_t LengthBlockOffset(size_t chunk) const { return length_offsets_.at(chunk); }
  size_t PayloadBlockOffset(size_t chunk) const { return payload_offsets_.at(chunk); }

 private:
  void Seal(std::vector<uint8_t> plaintext) {
    size_t size = plaintext.size();
    plaintext.resize(size + tag_);
    auto sealed = aead_->Seal(NonceFor(block_++), plaintext, size);
    if (!sealed) ADD_FAILURE() << sealed.error().Message();
    wire_.append(plaintext.begin(), plaintext.end());
  }

  size_t tag_;
  std::unique_ptr<AEAD> aead_;
  uint64_t block_ = 0;
  std::string wire_;
  std::vector<size_t> length_offsets_;
  std::vector<size_t> payload_offsets_;
};

}  // namespace corvane::shadowsocks::testing
