#pragma once

#include <memory>

#include "core/async_mutex.h"
#include "transport/connection.h"
#include "transport/websocket/engine_conn.h"

namespace corvane::websocket {

// A byte stream, or a sequence of datagrams, in the binary messages of one
// WebSocket connection: each Write is one message, and a Read returns bytes
// of at most one message. Reads and writes each hold their own lock for the
// whole call; the half-closes take neither, and end a blocked call by moving
// its deadline to now after setting the sticky error it then reports. All of
// it runs on the one event-loop thread, so the sticky errors need no lock of
// their own. Made only with make_shared: Close hands itself to the task that
// sends the close frame.
class webSocketConn final : public transport::StreamConn, public std::enable_shared_from_this<webSocketConn> {
 public:
  webSocketConn(asio::any_io_executor executor, std::shared_ptr<EngineConn> wsConn);

  // Ends reading at once. When writing is still open, later writes fail at
  // once and the close frame goes out in the background, within 1 s (a Write
  // in progress is waited for within the same second), before the connection
  // beneath is closed; Close then reports no error. Otherwise it closes that
  // connection now and reports how that went.
  Error Close() override;
  Error CloseRead() override;
  // Sends the close frame with code 1000, or 1002 after the server broke
  // the protocol (failures ignored), then ends writing.
  Task<Error> CloseWrite() override;
  transport::NetAddrPtr LocalAddr() const override { return wsConn->LocalAddr(); }
  Task<IoResult> Read(Bytes buffer) override;
  transport::NetAddrPtr RemoteAddr() const override { return wsConn->RemoteAddr(); }
  Error SetDeadline(TimePoint deadline) override;
  Error SetReadDeadline(TimePoint deadline) override { return wsConn->SetReadDeadline(deadline); }
  Error SetWriteDeadline(TimePoint deadline) override;
  Task<IoResult> Write(ConstBytes data) override;

 private:
  Task<void> sendCloseFrame();
  static Task<void> closeAfterFrame(std::shared_ptr<webSocketConn> conn);

  asio::any_io_executor executor_;
  std::shared_ptr<EngineConn> wsConn;
  AsyncMutex readMu;
  AsyncMutex writeMu;
  Error writeErr;
  Error readErr;
  Reader* pendingReader = nullptr;
  bool closed_ = false;
};

}  // namespace corvane::websocket
