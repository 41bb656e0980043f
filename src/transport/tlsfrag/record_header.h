#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"

namespace corvane::tlsfrag {

inline constexpr size_t recordHeaderLen = 5;
inline constexpr size_t maxRecordPayloadLen = 16384;
inline constexpr uint8_t recordTypeHandshake = 22;
inline constexpr uint16_t versionTLS10 = 0x0301;
inline constexpr uint16_t versionTLS11 = 0x0302;
inline constexpr uint16_t versionTLS12 = 0x0303;
inline constexpr uint16_t versionTLS13 = 0x0304;

// A view of the five bytes that open a TLS record: content type, protocol
// version and payload length, the last two big-endian.
class tlsHandshakeRecordHeader {
 public:
  explicit tlsHandshakeRecordHeader(std::span<uint8_t, recordHeaderLen> bytes) : bytes_(bytes) {}

  // Whether these bytes could open a client's handshake record.
  Error Validate() const;
  uint16_t PayloadLen() const;
  // Refuses (false) a length of 0 or above maxRecordPayloadLen and leaves
  // the bytes as they were.
  bool SetPayloadLen(uint16_t len);

 private:
  std::span<uint8_t, recordHeaderLen> bytes_;
};

// A view of the first five of `bytes`.
Result<tlsHandshakeRecordHeader> newTLSHandshakeRecordHeader(Bytes bytes);

}  // namespace corvane::tlsfrag
