/*
 * Encodes the headers of client frames, and decodes and checks those of server frames. A reader
 * passes the second byte to serverHeaderLen, gathers that many bytes and hands them to
 * parseServerHeader, which relies on the whole header being there.
 */
#include "transport/websocket/frame_header.h"

#include <algorithm>

namespace corvane::websocket {

namespace {
constexpr uint8_t finBit = 0x80;
constexpr uint8_t reservedBits = 0x70;
constexpr uint8_t opcodeBits = 0x0F;
constexpr uint8_t maskBit = 0x80;
constexpr uint8_t lengthBits = 0x7F;
// In the seven length bits, 126 and 127 are markers: the real length follows in 2 or 8 bytes.
constexpr uint8_t length16 = 126;
constexpr uint8_t length64 = 127;

bool knownOpcode(uint8_t opcode) {
  return opcode == opContinuation || opcode == opText || opcode == opBinary || opcode == opClose || opcode == opPing ||
         opcode == opPong;
}

uint64_t bigEndian(ConstBytes bytes) {
  uint64_t value = 0;
  // Bytes 0x01 0x00 give 256.
  for (uint8_t b : bytes) value = value << 8 | b;
  return value;
}
}  // namespace

const Error& ErrProtocol() {
  static const Error err = Error::New("websocket: protocol error");
  return err;
}

Error protocolError(std::string_view what) { return Errorf("{}: {}", ErrProtocol(), what); }

// The caller provides room for the longest header. The final bit is set on each frame, so a
// message is never split across frames.
size_t putClientHeader(uint8_t* out, uint8_t opcode, uint64_t payloadLen, maskKey key) {
  size_t at = 0;
  out[at++] = finBit | opcode;
  if (payloadLen < length16) {
    out[at++] = maskBit | static_cast<uint8_t>(payloadLen);
  } else {
    // The shortest form that fits is used: 125 sits in the byte itself, 126 to 65,535 take 2 more
    // bytes, and 65,536 takes 8.
    int lengthBytes = payloadLen <= 0xFFFF ? 2 : 8;
    out[at++] = maskBit | (lengthBytes == 2 ? length16 : length64);
    for (int shift = (lengthBytes - 1) * 8; shift >= 0; shift -= 8)
      out[at++] = static_cast<uint8_t>(payloadLen >> shift);
  }
  std::copy(key.begin(), key.end(), out + at);
  return at + key.size();
}

size_t serverHeaderLen(uint8_t second) {
  uint8_t length = second & lengthBits;
  // A second byte of 126 gives 4 in total; with the mask bit set as well it gives 8.
  size_t extended = length == length16 ? 2 : length == length64 ? 8 : 0;
  // A mask is an error, but its bytes still belong to the header.
  return 2 + extended + ((second & maskBit) != 0 ? 4 : 0);
}

Result<frameHeader> parseServerHeader(ConstBytes header, bool inFragmentedMessage) {
  frameHeader frame;
  frame.fin = (header[0] & finBit) != 0;
  frame.opcode = header[0] & opcodeBits;
  frame.headerLen = serverHeaderLen(header[1]);
  uint8_t length = header[1] & lengthBits;
  // These bits have meaning only under a negotiated extension, and the handshake asks for none.
  if ((header[0] & reservedBits) != 0) return Fail(protocolError("reserved bits set"));
  if (!knownOpcode(frame.opcode)) return Fail(protocolError(fmt::format("unknown opcode {}", frame.opcode)));
  if ((header[1] & maskBit) != 0) return Fail(protocolError("masked frame from the server"));
  if (length == length16) {
    frame.payloadLen = bigEndian(header.subspan(2, 2));
  } else if (length == length64) {
    frame.payloadLen = bigEndian(header.subspan(2, 8));
    if ((frame.payloadLen >> 63) != 0) return Fail(protocolError("frame length with the top bit set"));
  } else {
    frame.payloadLen = length;
  }
  // Control frames may come between the fragments of a message, so the two continuation checks
  // below pass them by.
  if (isControl(frame.opcode)) {
    if (!frame.fin) return Fail(protocolError("fragmented control frame"));
    // The reader buffers a control frame whole and copies its payload into an array of this size,
    // so a longer one must stop here.
    if (frame.payloadLen > maxControlPayloadLen) {
      return Fail(protocolError(fmt::format("control frame of {} bytes", frame.payloadLen)));
    }
  } else if (frame.opcode == opContinuation && !inFragmentedMessage) {
    return Fail(protocolError("continuation frame without a message"));
  } else if (frame.opcode != opContinuation && inFragmentedMessage) {
    return Fail(protocolError("new message inside a fragmented one"));
  }
  return frame;
}

}  // namespace corvane::websocket
