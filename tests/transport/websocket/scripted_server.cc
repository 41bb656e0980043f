/*
 * Plays the server side of a WebSocket connection for tests, built by hand from bytes.
 * AcceptHandshake comes first: it reads the request head, derives the accept value from the
 * client's key and answers. After that ServerFrame and CloseFrame build what the server sends, and
 * ReadClientFrame takes apart what the client sent, keeping wire details such as masking and
 * length size for the test to check.
 */
#include "transport/websocket/scripted_server.h"

#include <openssl/sha.h>

#include <array>

#include "core/base64.h"
#include "core/fake_io.h"
#include "core/read_full.h"

namespace corvane::testing {

namespace {

// RFC 6455 section 4.2.2: base64 of the SHA-1 of the key and the fixed GUID.
std::string AcceptFor(const std::string& key) {
  std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest.data());
  return base64::EncodeStd(ConstBytes(digest));
}

// `err` is set on failure and otherwise left alone. The string has n bytes even after a short
// read, so check `err` before using it.
Task<std::string> ReadExactly(Reader& server, size_t n, Error& err) {
  std::string bytes(n, '\0');
  IoResult read = co_await ReadFull(server, Bytes(reinterpret_cast<uint8_t*>(bytes.data()), n));
  if (read.err) err = read.err;
  co_return bytes;
}
}  // namespace

// `first` goes out as given, so tests can build invalid frames too. The shortest length form is
// chosen: 125 fits in one byte, 126 becomes 7e 00 7e, and 65536 needs 7f and eight bytes. The mask
// bit stays clear, as the protocol asks of servers.
std::string ServerFrame(uint8_t first, const std::string& payload) {
  std::string frame(1, static_cast<char>(first));
  uint64_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    frame += {'\x7e', static_cast<char>(size >> 8), static_cast<char>(size)};
  } else {
    frame += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(size >> shift);
  }
  return frame + payload;
}

std::string CloseFrame(uint16_t code, const std::string& text) {
  return ServerFrame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + text);
}

Task<ClientFrame> ReadClientFrame(Reader& server) {
  ClientFrame frame;
  std::string head = co_await ReadExactly(server, 2, frame.err);
  if (frame.err) co_return frame;
  frame.first = static_cast<uint8_t>(head[0]);
  frame.masked = (head[1] & 0x80) != 0;
  uint64_t length = head[1] & 0x7F;
  frame.length_bytes = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (frame.length_bytes != 0) {
    std::string extended = co_await ReadExactly(server, frame.length_bytes, frame.err);
    if (frame.err) co_return frame;
    length = 0;
    // Big-endian, so 01 00 gives 256. Without the cast a byte of 0x80 or above could be
    // sign-extended and spoil the upper bits.
    for (char c : extended) length = length << 8 | static_cast<uint8_t>(c);
  }
  std::string key(4, '\0');
  if (frame.masked) {
    key = co_await ReadExactly(server, 4, frame.err);
    if (frame.err) co_return frame;
  }
  // A failure here does not return early; it is left in frame.err beside a payload of the
  // announced length.
  frame.payload = co_await ReadExactly(server, length, frame.err);
  for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
  co_return frame;
}

Task<std::string> ReadRequestHead(Reader& server) {
  std::string head;
  uint8_t byte = 0;
  while (!head.ends_with("\r\n\r\n")) {
    // Reading single bytes stops right after the blank line, so frames that follow stay unread for
    // ReadClientFrame.
    IoResult read = co_await server.Read(Bytes(&byte, 1));
    if (read.err) break;
    head += static_cast<char>(byte);
  }
  co_return head;
}

std::string ChallengeKeyOf(const std::string& head) {
  const std::string field = "\r\nSec-WebSocket-Key: ";
  size_t at = head.find(field);
  if (at == std::string::npos) return "";
  at += field.size();
  // If the head was cut off before the line's end, find gives npos and substr takes everything
  // that remains.
  return head.substr(at, head.find("\r\n", at) - at);
}

Task<std::string> AcceptHandshake(transport::StreamConn& server, std::string after) {
  std::string head = co_await ReadRequestHead(server);
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  answer += "Sec-WebSocket-Accept: " + AcceptFor(ChallengeKeyOf(head)) + "\r\n\r\n" + after;
  // `after` shares the write with the answer, so a test can have the first frames arrive together
  // with the handshake.
  co_await server.Write(AsBytes(answer));
  co_return head;
}

}  // namespace corvane::testing
