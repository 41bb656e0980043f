#include "transport/websocket/web_socket_conn.h"

#include <array>

#include "transport/websocket/close_error.h"
#include "transport/websocket/frame_header.h"

namespace corvane::websocket {

namespace {
constexpr auto kCloseFrameTimeout = std::chrono::seconds(1);
}  // namespace

webSocketConn::webSocketConn(asio::any_io_executor executor, std::shared_ptr<EngineConn> engine)
    : executor_(std::move(executor)), wsConn(std::move(engine)) {
  // A close frame ends reading with end of stream and gets no answer now;
  // ours goes out when this side closes. The engine lives no longer than
  // this connection, so the handler may point back.
  wsConn->SetCloseHandler([this](int, std::string_view) { readErr = ErrEOF(); });
}

Task<IoResult> webSocketConn::Read(Bytes buffer) {
  auto guard = co_await readMu.Lock();
  if (!guard) co_return IoResult{0, guard.error()};
  if (readErr) co_return IoResult{0, readErr};
  if (pendingReader != nullptr) {
    IoResult read = co_await pendingReader->Read(buffer);
    if (readErr) co_return IoResult{read.n, readErr};
    if (!Is(read.err, ErrEOF())) co_return read;
    pendingReader = nullptr;
  }
  auto next = co_await wsConn->NextMessage();
  if (readErr) co_return IoResult{0, readErr};
  if (!next) {
    std::optional<int> code = CloseCode(next.error());
    if (code == CloseNormalClosure) co_return IoResult{0, ErrEOF()};
    if (code) co_return IoResult{0, Errorf("{} {}", ErrClosed(), next.error())};
    co_return IoResult{0, next.error()};
  }
  if (next->type != opBinary) co_return IoResult{0, Error::New("read message is not binary")};
  pendingReader = next->reader;
  IoResult read = co_await pendingReader->Read(buffer);
  if (readErr) co_return IoResult{read.n, readErr};
  // An empty message is a read of nothing (an empty datagram), not the end
  // of the stream.
  if (Is(read.err, ErrEOF())) {
    pendingReader = nullptr;
    co_return IoResult{};
  }
  co_return read;
}

Task<IoResult> webSocketConn::Write(ConstBytes data) {
  auto guard = co_await writeMu.Lock();
  if (!guard) co_return IoResult{0, guard.error()};
  if (writeErr) co_return IoResult{0, writeErr};
  Error err = co_await wsConn->WriteMessage(opBinary, data);
  if (err) co_return IoResult{0, writeErr ? writeErr : err};
  co_return IoResult{data.size(), {}};
}

Error webSocketConn::CloseRead() {
  readErr = ErrClosed();
  wsConn->SetReadDeadline(Clock::now());
  return {};
}

Task<void> webSocketConn::sendCloseFrame() {
  // A server that broke the protocol is told so (RFC 6455 section 7.4.1).
  int code = wsConn->ProtocolFailed() ? CloseProtocolError : CloseNormalClosure;
  std::array<uint8_t, 2> payload{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
  co_await wsConn->WriteControl(opClose, payload, Clock::now() + kCloseFrameTimeout);
}

Task<Error> webSocketConn::CloseWrite() {
  co_await sendCloseFrame();
  writeErr = ErrClosed();
  wsConn->SetWriteDeadline(Clock::now());
  co_return Error();
}

Task<void> webSocketConn::closeAfterFrame(std::shared_ptr<webSocketConn> conn) {
  co_await conn->sendCloseFrame();
  conn->wsConn->Close();
}

Error webSocketConn::Close() {
  if (closed_) return ErrClosed();
  closed_ = true;
  CloseRead();
  if (writeErr) return wsConn->Close();
  writeErr = ErrClosed();
  asio::co_spawn(executor_, closeAfterFrame(shared_from_this()), asio::detached);
  return {};
}

Error webSocketConn::SetDeadline(TimePoint deadline) {
  Error err = wsConn->SetReadDeadline(deadline);
  wsConn->SetWriteDeadline(deadline);
  return err;
}

Error webSocketConn::SetWriteDeadline(TimePoint deadline) {
  wsConn->SetWriteDeadline(deadline);
  return {};
}

}  // namespace corvane::websocket
