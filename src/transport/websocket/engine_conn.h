#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/async_mutex.h"
#include "core/io.h"
#include "transport/connection.h"
#include "transport/websocket/frame_header.h"
#include "transport/websocket/read_buffer.h"

namespace corvane::websocket {

// The client end of an open WebSocket connection (RFC 6455 section 5): data
// messages in and out, control frames, and the connection beneath.
//
// Reading keeps sticky failures: a protocol error, a close frame, the
// connection's end (a close error with code 1006) or a read error end reading
// for good. An I/O timeout does not: no byte of a frame is taken before all
// of what must be taken together has arrived, so reading can go on once the
// read deadline moves.
//
// Frames go out one at a time under the write lock. A frame that went out
// only in part leaves the stream unusable, and its error sticks.
class EngineConn {
 public:
  using CloseHandler = std::function<void(int code, std::string_view text)>;

  struct message {
    uint8_t type = 0;
    // Hands out the message's payload across its frames, then ErrEOF. Valid
    // until the next call of NextMessage.
    Reader* reader = nullptr;
  };

  // `buffered` holds what the server sent after its handshake answer.
  EngineConn(transport::StreamConnPtr conn, readBuffer buffered);
  EngineConn(const EngineConn&) = delete;
  EngineConn& operator=(const EngineConn&) = delete;

  // Waits for the next data message, discarding what is left of the current
  // one. Pings are answered on the way and pongs ignored; a close frame calls
  // the close handler and fails with the close error.
  Task<Result<message>> NextMessage();

  // One data message in one frame.
  Task<Error> WriteMessage(uint8_t type, ConstBytes data);
  // One control frame (payload at most 125 bytes) that must be out by
  // `deadline`, waiting at most that long for a frame in progress to finish.
  // After a close frame nothing more can be sent.
  Task<Error> WriteControl(uint8_t type, ConstBytes payload, TimePoint deadline);

  // Whether reading stopped at a frame that breaks the protocol.
  bool ProtocolFailed() const { return Is(readErr_, ErrProtocol()); }

  // Called when a close frame arrives. Without one, a close frame is only
  // reported.
  void SetCloseHandler(CloseHandler handler) { closeHandler_ = std::move(handler); }

  // The deadline of every data frame written from now on, and of the one in
  // progress.
  void SetWriteDeadline(TimePoint deadline);

  transport::NetAddrPtr LocalAddr() const { return conn_->LocalAddr(); }
  transport::NetAddrPtr RemoteAddr() const { return conn_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint deadline) { return conn_->SetReadDeadline(deadline); }
  Error Close() { return conn_->Close(); }

 private:
  class messageReader final : public Reader {
   public:
    explicit messageReader(EngineConn& conn) : conn_(conn) {}
    Task<IoResult> Read(Bytes buffer) override { return conn_.readPayload(buffer); }

   private:
    EngineConn& conn_;
  };

  Task<IoResult> readPayload(Bytes buffer);
  // The next data frame's header, after the control frames before it.
  Task<Error> nextDataFrame();
  Task<Error> handleControl(uint8_t opcode, ConstBytes payload);
  // Until at least `n` bytes are buffered.
  Task<Error> fill(size_t n);
  Error readFailure(const Error& err);

  Task<Error> writeFrame(uint8_t opcode, ConstBytes payload);
  Error writeRefusal() const;

  transport::StreamConnPtr conn_;

  readBuffer buffer_;
  messageReader reader_{*this};
  bool inMessage_ = false;   // a data message is being read
  bool finalFrame_ = false;  // its current frame is the last
  uint64_t frameLeft_ = 0;   // payload bytes of the current frame still unread
  uint8_t messageType_ = 0;
  Error readErr_;
  CloseHandler closeHandler_;

  AsyncMutex writeLock_;
  std::unique_ptr<uint8_t[]> frame_;  // header and masked payload of a frame going out
  size_t frameCapacity_ = 0;
  TimePoint writeDeadline_{};
  TimePoint appliedWriteDeadline_{};  // the one the connection beneath has now
  bool closeSent_ = false;
  Error writeBroken_;
};

}  // namespace corvane::websocket
