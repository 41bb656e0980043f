#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::testing {

// A record header as a client sends it: type, version, payload length.
inline std::string Header(uint8_t type, uint16_t version, uint16_t length) {
  return {static_cast<char>(type), static_cast<char>(version >> 8), static_cast<char>(version & 0xff),
          static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
}

// A handshake record carrying `payload`.
inline std::string Record(uint16_t version, std::string_view payload) {
  return Header(22, version, static_cast<uint16_t>(payload.size())) + std::string(payload);
}

// Payload bytes that differ from their neighbours, so that a cut in the
// wrong place shows.
inline std::string Payload(size_t size, uint8_t seed = 1) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((seed + i * 7) % 251);
  return out;
}

// The record version clients send their ClientHello under.
inline constexpr uint16_t kTLS10 = 0x0301;

// A ClientHello's body, the 517-byte record that carries it, and what the
// client sends next.
inline const std::string kHelloPayload = Payload(512);
inline const std::string kHello = Record(kTLS10, kHelloPayload);
inline const std::string kAfterHello = Payload(86, 200);

// Bytes [from, to) of kHelloPayload.
inline std::string HelloPart(size_t from, size_t to) { return kHelloPayload.substr(from, to - from); }

}  // namespace corvane::testing
