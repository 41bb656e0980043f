// What a WebSocket server sends after a valid upgrade answer, read through the
// stream connection with buffers of varying sizes:
//   byte 0: how many buffer sizes follow (1 + byte % 8)
//   then that many bytes: a size each, 1 to 128 below 128, else multiples
//     of 512 up to 65024, used in turn for the reads
//   then one byte: the server writes its bytes in pieces of 2^(byte % 16)
//   the rest: the server's bytes after the 101 answer, then its end; at most
//     24 KiB, more than the client's read buffer and than a read it takes
//     straight into the caller's buffer, so longer inputs only slow the search
// A decoder of its own, written from RFC 6455, says which messages, pings and
// end the client must meet. Each read must return at most its buffer and
// bytes of one binary message only, in order; a text message fails one read;
// the read at the end is end of stream for a close frame, a protocol error
// for a broken frame, or abnormal closure (1006) for a cut stream, and stays
// so. The client must have answered every ping with a pong of its payload
// and, on Close, sent one close frame, nothing else: 1002 after a protocol
// error, 1000 otherwise.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "support/memory_pipe.h"
#include "transport/adaptors.h"
#include "transport/websocket/close_error.h"
#include "transport/websocket/endpoint.h"
#include "transport/websocket/handshake.h"

using namespace corvane;
using testing::MemoryPipe;

namespace {

enum class End { kClose, kProtocolError, kAbnormal };

struct Message {
  bool binary = false;
  std::string payload;  // as much of it as arrived
};

struct Expected {
  std::vector<Message> messages;
  std::vector<std::string> pings;
  End end = End::kAbnormal;
};

// RFC 6455 section 5 as a server's bytes must follow it. A frame is looked at
// once its whole header is there; a control frame once its payload is too.
Expected Decode(std::string_view s) {
  Expected out;
  size_t at = 0;
  bool fragmented = false;  // a data message waits for continuation frames
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  while (true) {
    if (s.size() - at < 2) return out;
    uint8_t first = byte(at);
    uint8_t second = byte(at + 1);
    size_t extended = (second & 0x7F) == 126 ? 2 : (second & 0x7F) == 127 ? 8 : 0;
    size_t header = 2 + extended + ((second & 0x80) ? 4 : 0);
    if (s.size() - at < header) return out;
    uint64_t length = second & 0x7F;
    if (extended != 0) {
      length = 0;
      for (size_t i = 0; i < extended; ++i) length = length << 8 | byte(at + 2 + i);
    }
    bool fin = first & 0x80;
    uint8_t opcode = first & 0x0F;
    bool control = opcode >= 8;
    bool known = opcode <= 2 || (opcode >= 8 && opcode <= 10);
    bool broken = (first & 0x70) || !known || (second & 0x80) || (length >> 63) ||
                  (control && (!fin || length > 125)) || (opcode == 0 && !control && !fragmented) ||
                  ((opcode == 1 || opcode == 2) && fragmented);
    if (broken) {
      out.end = End::kProtocolError;
      return out;
    }
    at += header;
    size_t available = s.size() - at;
    if (control) {
      if (available < length) return out;
      std::string payload(s.substr(at, length));
      at += length;
      if (opcode == 9) out.pings.push_back(payload);
      if (opcode == 8) {
        out.end = length == 1 ? End::kProtocolError : End::kClose;
        return out;
      }
      continue;
    }
    if (opcode != 0) out.messages.push_back(Message{opcode == 2, ""});
    size_t taken = static_cast<size_t>(std::min<uint64_t>(length, available));
    out.messages.back().payload += s.substr(at, taken);
    at += taken;
    if (taken < length) return out;
    fragmented = !fin;
  }
}

struct Input {
  std::vector<size_t> sizes;
  size_t piece = 1;
  std::string server;
};

constexpr size_t kMaxServerBytes = 24 * 1024;

std::optional<Input> Parse(const uint8_t* data, size_t size) {
  if (size < 1) return std::nullopt;
  size_t count = 1 + data[0] % 8;
  if (size < 2 + count || size - 2 - count > kMaxServerBytes) return std::nullopt;
  Input input;
  for (size_t i = 1; i <= count; ++i) input.sizes.push_back(data[i] < 128 ? data[i] + 1u : (data[i] - 127u) * 512);
  input.piece = size_t{1} << (data[1 + count] % 16);
  input.server.assign(reinterpret_cast<const char*>(data) + 2 + count, size - 2 - count);
  return input;
}

ConstBytes AsBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

Task<void> Serve(std::shared_ptr<MemoryPipe> server, const Input& input) {
  std::string head;
  uint8_t byte = 0;
  while (!head.ends_with("\r\n\r\n")) {
    IoResult read = co_await server->Read(Bytes(&byte, 1));
    FUZZ_CHECK(!read.err);
    head += static_cast<char>(byte);
  }
  size_t key_at = head.find("Sec-WebSocket-Key: ") + 19;
  std::string key = head.substr(key_at, head.find("\r\n", key_at) - key_at);
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                       ("Sec-WebSocket-Accept: " + websocket::acceptKey(key)) + "\r\n\r\n";
  co_await server->Write(AsBytes(answer));
  auto executor = co_await asio::this_coro::executor;
  for (size_t at = 0; at < input.server.size(); at += input.piece) {
    std::string_view piece = std::string_view(input.server).substr(at, input.piece);
    co_await server->Write(AsBytes(piece));
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_await server->CloseWrite();
}

bool IsTerminal(const Error& err, End end) {
  switch (end) {
    case End::kClose:
      return err.SameAs(ErrEOF());
    case End::kProtocolError:
      return err.Message().starts_with("websocket: protocol error: ");
    case End::kAbnormal:
      return websocket::CloseCode(err) == websocket::CloseAbnormalClosure;
  }
  return false;
}

// Reads to the end, checking every read against what the decoder expects.
Task<void> ReadAll(transport::StreamConn& conn, const Input& input, const Expected& expected) {
  std::vector<uint8_t> buffer;
  // The message the reads are in (-1: none yet) and how far into it.
  long current = -1;
  size_t offset = 0;
  auto finished = [&] {
    return current < 0 || !expected.messages[current].binary || offset == expected.messages[current].payload.size();
  };
  auto next = [&] {
    FUZZ_CHECK(finished());
    ++current;
    offset = 0;
    FUZZ_CHECK(static_cast<size_t>(current) < expected.messages.size());
    return expected.messages[current];
  };
  for (size_t i = 0;; ++i) {
    FUZZ_CHECK(i < 4 * input.server.size() + 8);
    buffer.resize(input.sizes[i % input.sizes.size()]);
    IoResult read = co_await conn.Read(buffer);
    FUZZ_CHECK(read.n <= buffer.size());
    std::string_view got(reinterpret_cast<const char*>(buffer.data()), read.n);
    if (read.n > 0) {
      FUZZ_CHECK(!read.err);
      if (finished()) FUZZ_CHECK(next().binary);
      FUZZ_CHECK(expected.messages[current].payload.substr(offset, read.n) == got);
      offset += read.n;
    } else if (!read.err) {
      Message empty = next();
      FUZZ_CHECK(empty.binary && empty.payload.empty());
    } else if (read.err.Message() == "read message is not binary") {
      FUZZ_CHECK(!next().binary);
    } else {
      FUZZ_CHECK(finished());
      // Reading may stop inside a message that began but had nothing to give.
      size_t left = expected.messages.size() - static_cast<size_t>(current + 1);
      FUZZ_CHECK(left == 0 ||
                 (left == 1 && expected.messages.back().binary && expected.messages.back().payload.empty()));
      FUZZ_CHECK(IsTerminal(read.err, expected.end));
      IoResult again = co_await conn.Read(buffer);
      FUZZ_CHECK(again.n == 0 && again.err.Message() == read.err.Message());
      co_return;
    }
  }
}

Task<void> Run(const Input& input, const Expected& expected, std::shared_ptr<MemoryPipe> client) {
  auto dialer = std::make_shared<transport::FuncStreamDialer>(
      [client](Context, std::string) -> Task<Result<transport::StreamConnPtr>> { co_return client; });
  auto connect =
      websocket::NewStreamEndpoint("ws://fuzz.test/", std::make_shared<transport::StreamDialerEndpoint>(dialer, "x"));
  FUZZ_CHECK(connect.has_value());
  auto conn = co_await (*connect)(Context::Background());
  FUZZ_CHECK(conn.has_value());
  co_await ReadAll(**conn, input, expected);
  FUZZ_CHECK(!(*conn)->Close());
}

// The client's frames after its request: the pongs, then the close frame.
Task<void> CheckClientFrames(MemoryPipe& server, const Expected& expected) {
  std::string sent;
  std::vector<uint8_t> buffer(4096);
  while (true) {
    IoResult read = co_await server.Read(buffer);
    sent.append(buffer.begin(), buffer.begin() + static_cast<long>(read.n));
    if (read.err) break;
  }
  std::vector<std::pair<uint8_t, std::string>> frames;
  size_t at = 0;
  while (at < sent.size()) {
    FUZZ_CHECK(sent.size() - at >= 6);
    uint8_t first = static_cast<uint8_t>(sent[at]);
    uint8_t second = static_cast<uint8_t>(sent[at + 1]);
    FUZZ_CHECK((second & 0x80) && (second & 0x7F) <= 125);
    size_t length = second & 0x7F;
    FUZZ_CHECK(sent.size() - at >= 6 + length);
    std::string payload = sent.substr(at + 6, length);
    for (size_t i = 0; i < length; ++i) payload[i] ^= sent[at + 2 + i % 4];
    frames.emplace_back(first, payload);
    at += 6 + length;
  }
  FUZZ_CHECK(frames.size() == expected.pings.size() + 1);
  for (size_t i = 0; i < expected.pings.size(); ++i) {
    FUZZ_CHECK(frames[i].first == 0x8A && frames[i].second == expected.pings[i]);
  }
  const char* code = expected.end == End::kProtocolError ? "\x03\xea" : "\x03\xe8";
  FUZZ_CHECK(frames.back().first == 0x88 && frames.back().second == code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = Parse(data, size);
  if (!input) return 0;
  Expected expected = Decode(input->server);
  asio::io_context io;
  auto [client, server] = MemoryPipe::New(io.get_executor());
  asio::co_spawn(io, Serve(server, *input), asio::detached);
  fuzz::RunToEnd(io, Run(*input, expected, client));
  io.restart();
  fuzz::RunToEnd(io, CheckClientFrames(*server, expected));
  return 0;
}
