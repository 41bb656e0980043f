#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "transport/websocket/mask.h"

// RFC 6455 section 5.2 frame headers: the client's, always final and masked,
// and the server's, checked as they arrive.
namespace corvane::websocket {

inline constexpr uint8_t opContinuation = 0;
inline constexpr uint8_t opText = 1;
inline constexpr uint8_t opBinary = 2;
inline constexpr uint8_t opClose = 8;
inline constexpr uint8_t opPing = 9;
inline constexpr uint8_t opPong = 10;

inline constexpr size_t maxClientHeaderLen = 14;
inline constexpr size_t maxControlPayloadLen = 125;

inline bool isControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

// Writes the header of a final frame masked with `key` into `out`, which has
// room for maxClientHeaderLen bytes; returns its length.
size_t putClientHeader(uint8_t* out, uint8_t opcode, uint64_t payloadLen, maskKey key);

struct frameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  uint64_t payloadLen = 0;
  size_t headerLen = 0;
};

// The whole header's length, told by its second byte.
size_t serverHeaderLen(uint8_t second);

// Reads a server frame's header of serverHeaderLen bytes. `inFragmentedMessage`
// says whether a data message has begun and waits for its continuation
// frames. Anything RFC 6455 forbids a server to send here fails.
Result<frameHeader> parseServerHeader(ConstBytes header, bool inFragmentedMessage);

// What every protocol error wraps: "websocket: protocol error".
const Error& ErrProtocol();

// A frame that breaks the protocol, saying how.
Error protocolError(std::string_view what);

}  // namespace corvane::websocket
