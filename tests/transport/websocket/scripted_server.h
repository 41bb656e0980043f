#pragma once

#include <cstdint>
#include <string>

#include "core/io.h"
#include "transport/connection.h"

// The server's side of a WebSocket connection as a test plays it on an
// in-memory connection: frames written byte for byte, client frames read
// back and unmasked by a reading of RFC 6455 of their own.
namespace corvane::testing {

// A server frame: `first` is the first byte (FIN, reserved bits, opcode),
// then the length in its shortest form, unmasked, then `payload`.
std::string ServerFrame(uint8_t first, const std::string& payload);

// A close frame with `code` and `text`.
std::string CloseFrame(uint16_t code, const std::string& text = "");

struct ClientFrame {
  uint8_t first = 0;  // FIN, reserved bits, opcode
  bool masked = false;
  size_t length_bytes = 0;  // bytes of the extended length: 0, 2 or 8
  std::string payload;      // unmasked
  Error err;                // the read failed
};

// Reads one frame the client sent.
Task<ClientFrame> ReadClientFrame(Reader& server);

// Reads the client's request head (up to the blank line).
Task<std::string> ReadRequestHead(Reader& server);

// The Sec-WebSocket-Key of a request head; empty when there is none.
std::string ChallengeKeyOf(const std::string& head);

// Reads the handshake request and answers it with a valid 101 for its key,
// followed in the same write by `after`; returns the request head.
Task<std::string> AcceptHandshake(transport::StreamConn& server, std::string after);

}  // namespace corvane::testing
