// A WebSocket stream connection against a server played byte for byte on an
// in-memory connection.
#include "transport/websocket/web_socket_conn.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/memory_pipe.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/websocket/close_error.h"
#include "transport/websocket/endpoint.h"
#include "transport/websocket/read_buffer.h"
#include "transport/websocket/scripted_server.h"

namespace corvane::websocket {
namespace {

using namespace std::string_literals;
using corvane::testing::AcceptHandshake;
using corvane::testing::AsBytes;
using corvane::testing::ClientFrame;
using corvane::testing::CloseFrame;
using corvane::testing::MemoryPipe;
using corvane::testing::ReadClientFrame;
using corvane::testing::RunTask;
using corvane::testing::ServerFrame;
using transport::StreamConnPtr;

struct Got {
  std::string bytes;
  Error err;
};

Task<Got> ReadOnce(Reader& reader, size_t size) {
  std::string buffer(size, '\0');
  IoResult read = co_await reader.Read(Bytes(reinterpret_cast<uint8_t*>(buffer.data()), size));
  buffer.resize(read.n);
  co_return Got{buffer, read.err};
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

class WebSocketConnTest : public ::testing::Test {
 protected:
  // A connection over a new pipe whose server side accepts the handshake
  // and sends `after` right behind its answer.
  StreamConnPtr Open(std::string after = "", size_t capacity = SIZE_MAX) {
    auto [client, server] = MemoryPipe::New(io_.get_executor(), capacity);
    client_ = client;
    server_ = server;
    asio::co_spawn(io_, AcceptHandshake(*server_, std::move(after)), asio::detached);
    auto dialer = std::make_shared<transport::FuncStreamDialer>(
        [client](Context, std::string) -> Task<Result<StreamConnPtr>> { co_return client; });
    auto connect = NewStreamEndpoint("ws://ws.test/t", std::make_shared<transport::StreamDialerEndpoint>(dialer, "x"));
    EXPECT_TRUE(connect.has_value());
    auto conn = RunTask(io_, (*connect)(Context::Background()));
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    return conn.value_or(nullptr);
  }

  Got Read(Reader& reader, size_t size) { return RunTask(io_, ReadOnce(reader, size)); }
  IoResult Write(Writer& writer, const std::string& data) { return RunTask(io_, writer.Write(AsBytes(data))); }
  void ServerSends(const std::string& bytes) {
    IoResult written = RunTask(io_, server_->Write(AsBytes(bytes)));
    ASSERT_FALSE(written.err);
  }
  ClientFrame NextClientFrame() { return RunTask(io_, ReadClientFrame(*server_)); }
  // Runs what is ready without waiting for anything.
  void Settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  std::shared_ptr<MemoryPipe> client_;
  std::shared_ptr<MemoryPipe> server_;
};

// Each Write is one final, masked binary frame with its length in the
// shortest form; up to 32 KiB it leaves in one write of header and payload,
// a larger one in pieces of the same frame.
TEST_F(WebSocketConnTest, WriteIsOneBinaryMessage) {
  struct Case {
    size_t size;
    size_t length_bytes;
    std::vector<size_t> writes;
  } cases[] = {
      {10, 0, {16}},
      {125, 0, {131}},
      {126, 2, {134}},
      {32768, 2, {32776}},
      {65536, 8, {14 + 32768, 32768}},
      {100000, 8, {14 + 32768, 32768, 32768, 100000 - 3 * 32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto conn = Open();
    ASSERT_TRUE(conn);
    size_t handshake_writes = client_->Writes().size();
    std::string data = Pattern(c.size);
    IoResult written = Write(*conn, data);
    EXPECT_EQ(written.n, c.size);
    EXPECT_FALSE(written.err);
    ClientFrame frame = NextClientFrame();
    ASSERT_FALSE(frame.err);
    EXPECT_EQ(frame.first, 0x82);
    EXPECT_TRUE(frame.masked);
    EXPECT_EQ(frame.length_bytes, c.length_bytes);
    EXPECT_TRUE(frame.payload == data);
    std::vector<size_t> writes(client_->Writes().begin() + static_cast<long>(handshake_writes),
                               client_->Writes().end());
    EXPECT_EQ(writes, c.writes);
  }
}

// Every frame has a mask key of its own.
TEST_F(WebSocketConnTest, EveryFrameHasAFreshMask) {
  auto conn = Open();
  ASSERT_TRUE(conn);
  std::string zeros(64, '\0');
  Write(*conn, zeros);
  Write(*conn, zeros);
  std::string on_wire = RunTask(io_, ReadOnce(*server_, 200)).bytes;
  ASSERT_EQ(on_wire.size(), 2 * (2 + 4 + 64));
  // Zeros masked show the key repeated; two frames must not share it.
  EXPECT_NE(on_wire.substr(2, 4), on_wire.substr(70 + 2, 4));
  EXPECT_EQ(on_wire.substr(6, 4), on_wire.substr(2, 4));
}

// A message longer than the buffer comes in reads of at most the buffer,
// in order; the read after its last byte waits for the next message.
TEST_F(WebSocketConnTest, MessageLargerThanTheBufferArrivesInPieces) {
  auto conn = Open(ServerFrame(0x82, "0123456789"));
  ASSERT_TRUE(conn);
  for (const char* want : {"0123", "4567", "89"}) {
    Got got = Read(*conn, 4);
    EXPECT_EQ(got.bytes, want);
    EXPECT_FALSE(got.err);
  }
  std::optional<Got> next;
  asio::co_spawn(io_, ReadOnce(*conn, 4), [&](std::exception_ptr, Got got) { next = got; });
  Settle();
  EXPECT_FALSE(next.has_value()) << "read past the end of the message: " << next->bytes;
  ServerSends(ServerFrame(0x82, "ab"));
  Settle();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->bytes, "ab");
  EXPECT_FALSE(next->err);
}

// A message in several frames reads as one, with control frames between its
// frames answered or ignored; no read takes bytes of two messages.
TEST_F(WebSocketConnTest, MessageInSeveralFrames) {
  auto conn = Open(ServerFrame(0x02, "abc") + ServerFrame(0x89, "are you there") + ServerFrame(0x00, "def") +
                   ServerFrame(0x8A, "unasked pong") + ServerFrame(0x80, "gh") + ServerFrame(0x82, "XY"));
  ASSERT_TRUE(conn);
  std::string first;
  while (first.size() < 8) {
    Got got = Read(*conn, 100);
    ASSERT_FALSE(got.err) << got.err.Message();
    first += got.bytes;
  }
  EXPECT_EQ(first, "abcdefgh");
  Got second = Read(*conn, 100);
  EXPECT_EQ(second.bytes, "XY");
  ClientFrame pong = NextClientFrame();
  EXPECT_EQ(pong.first, 0x8A);
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.payload, "are you there");
}

// A ping is answered with a pong carrying its payload.
TEST_F(WebSocketConnTest, PingIsAnsweredWithPong) {
  auto conn = Open(ServerFrame(0x89, "p1") + ServerFrame(0x89, "") + ServerFrame(0x82, "x"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(Read(*conn, 10).bytes, "x");
  for (const char* payload : {"p1", ""}) {
    ClientFrame pong = NextClientFrame();
    EXPECT_EQ(pong.first, 0x8A);
    EXPECT_EQ(pong.payload, payload);
  }
}

// A text message fails the read and is skipped; the binary message after it
// reads normally. An empty binary message is a read of nothing.
TEST_F(WebSocketConnTest, TextMessageFailsAndIsSkipped) {
  auto conn = Open(ServerFrame(0x81, "hi") + ServerFrame(0x82, "") + ServerFrame(0x82, "ok"));
  ASSERT_TRUE(conn);
  Got text = Read(*conn, 10);
  EXPECT_EQ(text.bytes, "");
  EXPECT_EQ(text.err.Message(), "read message is not binary");
  Got empty = Read(*conn, 10);
  EXPECT_EQ(empty.bytes, "");
  EXPECT_FALSE(empty.err);
  Got binary = Read(*conn, 10);
  EXPECT_EQ(binary.bytes, "ok");
  EXPECT_FALSE(binary.err);
}

// A close frame, whatever its code, ends reading with end of stream for
// good and is not answered; Close then sends the one close frame, with
// code 1000, before the connection ends.
TEST_F(WebSocketConnTest, CloseFrameFromThePeerIsEndOfStream) {
  for (const std::string& close : {CloseFrame(1000), CloseFrame(1002, "bad frame"), ServerFrame(0x88, "")}) {
    SCOPED_TRACE(::testing::PrintToString(close));
    auto conn = Open(ServerFrame(0x82, "last") + close + ServerFrame(0x82, "after the close"));
    ASSERT_TRUE(conn);
    EXPECT_EQ(Read(*conn, 10).bytes, "last");
    for (int i = 0; i < 2; ++i) {
      Got got = Read(*conn, 100);
      EXPECT_EQ(got.bytes, "");
      EXPECT_TRUE(got.err.SameAs(ErrEOF())) << got.err.Message();
    }
    Settle();
    EXPECT_EQ(server_->Pending(), 0u) << "answered the close frame";
    EXPECT_FALSE(conn->Close());
    Settle();
    ClientFrame frame = NextClientFrame();
    EXPECT_EQ(frame.first, 0x88);
    EXPECT_EQ(frame.payload, "\x03\xe8"s);
    EXPECT_TRUE(client_->Closed());
    EXPECT_TRUE(RunTask(io_, ReadOnce(*server_, 1)).err.SameAs(ErrEOF()));
  }
}

// The connection ending without a close frame is an abnormal closure (code
// 1006, unexpected EOF). Waiting for a message, the read fails with an error
// that is both the closed-connection error and the close error; inside a
// message, the message's reader reports the close error as it is.
TEST_F(WebSocketConnTest, DroppedConnectionIsAnAbnormalClosure) {
  const std::string abnormal = "websocket: close 1006 (abnormal closure): unexpected EOF";
  struct Case {
    std::string before_end;
    bool closed_conn_error;
  } cases[] = {
      {"", true},
      {ServerFrame(0x82, "whole"), true},
      {"\x82"s, true},
      {"\x82\x05"s + "ab", false},
      {ServerFrame(0x02, "first frame"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before_end));
    auto conn = Open(c.before_end);
    ASSERT_TRUE(conn);
    RunTask(io_, server_->CloseWrite());
    Got got;
    while (!got.err) got = Read(*conn, 100);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(CloseCode(got.err), CloseAbnormalClosure);
    EXPECT_TRUE(Is(got.err, ErrUnexpectedEOF()));
    EXPECT_EQ(Is(got.err, ErrClosed()), c.closed_conn_error);
    EXPECT_EQ(got.err.Message(), c.closed_conn_error ? "use of closed network connection " + abnormal : abnormal);
    EXPECT_EQ(Read(*conn, 100).err.Message(), got.err.Message());
  }
}

// CloseRead ends a read that waits, and every later one, with the
// closed-connection error.
TEST_F(WebSocketConnTest, CloseReadEndsABlockedRead) {
  auto conn = Open();
  ASSERT_TRUE(conn);
  std::optional<Got> blocked;
  asio::co_spawn(io_, ReadOnce(*conn, 10), [&](std::exception_ptr, Got got) { blocked = got; });
  Settle();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(conn->CloseRead());
  Settle();
  ASSERT_TRUE(blocked.has_value());
  EXPECT_TRUE(blocked->err.SameAs(ErrClosed())) << blocked->err.Message();
  ServerSends(ServerFrame(0x82, "late"));
  EXPECT_TRUE(Read(*conn, 10).err.SameAs(ErrClosed()));
}

// CloseWrite sends the close frame 1000 alone; writes then fail with the
// closed-connection error, while reading goes on. Close after it sends
// nothing more and reports the close of the connection beneath.
TEST_F(WebSocketConnTest, CloseWriteEndsWriting) {
  auto conn = Open();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(RunTask(io_, conn->CloseWrite()));
  ClientFrame frame = NextClientFrame();
  EXPECT_EQ(frame.first, 0x88);
  EXPECT_EQ(frame.payload, "\x03\xe8"s);
  IoResult written = Write(*conn, "more");
  EXPECT_EQ(written.n, 0u);
  EXPECT_TRUE(written.err.SameAs(ErrClosed()));
  ServerSends(ServerFrame(0x82, "answer"));
  EXPECT_EQ(Read(*conn, 10).bytes, "answer");
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(client_->Closed());
  EXPECT_EQ(server_->Pending(), 0u);
  EXPECT_TRUE(conn->Close().SameAs(ErrClosed()));
}

// A Write stuck on a peer that does not read: CloseWrite waits for it only
// so long, then ends it with the closed-connection error.
TEST_F(WebSocketConnTest, CloseWriteEndsABlockedWrite) {
  auto conn = Open("", 4096);
  ASSERT_TRUE(conn);
  std::optional<IoResult> blocked;
  std::string big = Pattern(100000);
  asio::co_spawn(io_, conn->Write(AsBytes(big)), [&](std::exception_ptr, IoResult result) { blocked = result; });
  Settle();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(RunTask(io_, conn->CloseWrite()));
  Settle();
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->n, 0u);
  EXPECT_TRUE(blocked->err.SameAs(ErrClosed())) << blocked->err.Message();
}

// Frames a server may not send fail the read with a protocol error, and
// reading stops there; the close frame then says so, with code 1002.
TEST_F(WebSocketConnTest, InvalidFramesStopReading) {
  struct Case {
    std::string frames;
    std::string want;
  } cases[] = {
      {ServerFrame(0xC2, "x"), "websocket: protocol error: reserved bits set"},
      {ServerFrame(0x92, "x"), "websocket: protocol error: reserved bits set"},
      {ServerFrame(0x83, "x"), "websocket: protocol error: unknown opcode 3"},
      {ServerFrame(0x8B, "x"), "websocket: protocol error: unknown opcode 11"},
      {ServerFrame(0x09, "x"), "websocket: protocol error: fragmented control frame"},
      {ServerFrame(0x89, std::string(126, 'p')), "websocket: protocol error: control frame of 126 bytes"},
      {"\x82\xff"s + std::string(8, '\xff'), "websocket: protocol error: masked frame from the server"},
      {"\x82\x7f\x80"s + std::string(7, '\0'), "websocket: protocol error: frame length with the top bit set"},
      {ServerFrame(0x80, "x"), "websocket: protocol error: continuation frame without a message"},
      {ServerFrame(0x02, "a") + ServerFrame(0x82, "b"),
       "websocket: protocol error: new message inside a fragmented one"},
      {ServerFrame(0x88, "\x03"), "websocket: protocol error: close frame with a one-byte payload"},
      {ServerFrame(0x02, "a") + ServerFrame(0x88, "\x03"),
       "websocket: protocol error: close frame with a one-byte payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto conn = Open(c.frames + ServerFrame(0x82, "never read"));
    ASSERT_TRUE(conn);
    Got got;
    std::string before;
    while (!got.err) {
      got = Read(*conn, 100);
      before += got.bytes;
    }
    EXPECT_EQ(got.err.Message(), c.want);
    EXPECT_EQ(before.find("never read"), std::string::npos);
    EXPECT_EQ(Read(*conn, 100).err.Message(), c.want);
    EXPECT_FALSE(conn->Close());
    Settle();
    ClientFrame frame = NextClientFrame();
    EXPECT_EQ(frame.first, 0x88);
    EXPECT_EQ(frame.payload, "\x03\xea"s);
  }
}

// A message far larger than the read buffer is handed out as it arrives,
// never held whole: each read returns with what is there, and the client
// never takes more than its buffer's worth ahead of the reader.
TEST_F(WebSocketConnTest, LargeMessageIsNeverBufferedWhole) {
  constexpr size_t kSize = 1 << 20;
  constexpr size_t kPiece = 100000;
  for (size_t buffer_size : {1000, 65536}) {
    SCOPED_TRACE(buffer_size);
    std::string message = Pattern(kSize);
    std::string frame = ServerFrame(0x82, message);
    size_t header = frame.size() - kSize;
    auto conn = Open(frame.substr(0, header + kPiece));
    ASSERT_TRUE(conn);
    size_t sent = header + kPiece;
    std::string got;
    while (got.size() < kSize) {
      if (got.size() + header == sent) {
        size_t piece = std::min(kPiece, frame.size() - sent);
        ServerSends(frame.substr(sent, piece));
        sent += piece;
      }
      Got read = Read(*conn, buffer_size);
      ASSERT_FALSE(read.err) << read.err.Message();
      ASSERT_FALSE(read.bytes.empty());
      got += read.bytes;
      size_t taken_by_client = sent - client_->Pending();
      EXPECT_LE(taken_by_client - header - got.size(), readBuffer::kCapacity);
    }
    EXPECT_TRUE(got == message);
  }
}

}  // namespace
}  // namespace corvane::websocket
