/*
 * Reads and rewrites a TLS record header in place: the header object is a view of bytes kept
 * elsewhere, so a length set through it shows at once in the owner's buffer.
 */
#include "transport/tlsfrag/record_header.h"

namespace corvane::tlsfrag {

Error tlsHandshakeRecordHeader::Validate() const {
  if (bytes_[0] != recordTypeHandshake) return Error::New("record type must be handshake");
  auto version = static_cast<uint16_t>(bytes_[1] << 8 | bytes_[2]);
  if (version < versionTLS10 || version > versionTLS13) return Error::New("invalid TLS version");
  if (PayloadLen() == 0 || PayloadLen() > maxRecordPayloadLen) return Error::New("record length out of range");
  return {};
}

uint16_t tlsHandshakeRecordHeader::PayloadLen() const { return static_cast<uint16_t>(bytes_[3] << 8 | bytes_[4]); }

bool tlsHandshakeRecordHeader::SetPayloadLen(uint16_t len) {
  if (len == 0 || len > maxRecordPayloadLen) return false;
  // High byte first: a length of 300 is stored as 0x01 0x2C.
  bytes_[3] = static_cast<uint8_t>(len >> 8);
  bytes_[4] = static_cast<uint8_t>(len);
  return true;
}

Result<tlsHandshakeRecordHeader> newTLSHandshakeRecordHeader(Bytes bytes) {
  // The fixed-size first() below is undefined on a shorter span.
  if (bytes.size() < recordHeaderLen) return Fail(Error::New("HandshakeRecordHeader requires at least 5 bytes"));
  return tlsHandshakeRecordHeader(bytes.first<recordHeaderLen>());
}

}  // namespace corvane::tlsfrag
