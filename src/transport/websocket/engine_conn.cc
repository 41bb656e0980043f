/*
 * Reads and writes WebSocket frames over one stream. On the reading side NextMessage and
 * readPayload both advance through nextDataFrame, sharing the position kept in inMessage_,
 * finalFrame_ and frameLeft_, and readErr_ ends reading. On the writing side WriteMessage and
 * WriteControl take the write lock, check writeRefusal, put their deadline on the connection and
 * call writeFrame. The sides meet when a ping is read, since its pong goes out through
 * WriteControl before reading goes on.
 */
#include "transport/websocket/engine_conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "transport/websocket/close_error.h"
#include "transport/websocket/frame_header.h"

namespace corvane::websocket {

namespace {
// Payload bytes masked and written at a time; a larger message still goes
// out as one frame, in several writes.
constexpr size_t kWriteChunk = 32 * 1024;
// A payload read at least this large goes straight into the caller's buffer
// when nothing is buffered; smaller ones are read ahead in the buffer.
constexpr size_t kDirectReadMin = 4 * 1024;
// Covers both the wait for the write lock and the write itself, because reading stands still
// meanwhile.
constexpr auto kPongTimeout = std::chrono::seconds(1);

const Error& ErrCloseSent() {
  static const Error err = Error::New("websocket: close sent");
  return err;
}

Task<void> sleepUntil(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(kUseTuple);
}

std::string_view asText(ConstBytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
}  // namespace

EngineConn::EngineConn(transport::StreamConnPtr conn, readBuffer buffered)
    : conn_(std::move(conn)), buffer_(std::move(buffered)) {}

Task<Result<EngineConn::message>> EngineConn::NextMessage() {
  if (readErr_) co_return Fail(readErr_);
  // Drops what the caller left unread: the rest of this frame, then each further frame up to the
  // final one.
  while (inMessage_) {
    if (frameLeft_ > 0) {
      if (Error err = co_await fill(1)) co_return Fail(err);
      // Capped at frameLeft_, so the next frame's header stays in the buffer.
      size_t skipped = std::min<uint64_t>(frameLeft_, buffer_.Size());
      buffer_.Consume(skipped);
      frameLeft_ -= skipped;
    } else if (finalFrame_) {
      inMessage_ = false;
    } else if (Error err = co_await nextDataFrame()) {
      co_return Fail(err);
    }
  }
  if (Error err = co_await nextDataFrame()) co_return Fail(err);
  co_return message{messageType_, &reader_};
}

Task<IoResult> EngineConn::readPayload(Bytes buffer) {
  while (true) {
    if (!inMessage_) co_return IoResult{0, ErrEOF()};
    // The loop comes back here because a fragment may be empty, and several headers may pass
    // before there is payload.
    if (frameLeft_ == 0) {
      if (finalFrame_) {
        inMessage_ = false;
        co_return IoResult{0, ErrEOF()};
      }
      if (Error err = co_await nextDataFrame()) co_return IoResult{0, err};
      continue;
    }
    // Comes after the end-of-message check, so even an empty read can report EOF, but it never
    // waits for payload.
    if (buffer.empty()) co_return IoResult{};
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), frameLeft_));
    // Buffered bytes come first in the stream, so a direct read must wait until they are gone.
    // With a 10,000-byte buffer and 6,000 bytes left in the frame, it asks for 6,000 and cannot
    // run into the next header.
    if (buffer_.Size() == 0 && want >= kDirectReadMin) {
      if (readErr_) co_return IoResult{0, readErr_};
      IoResult read = co_await conn_->Read(buffer.first(want));
      frameLeft_ -= read.n;
      if (read.err) read.err = readFailure(read.err);
      co_return read;
    }
    if (Error err = co_await fill(1)) co_return IoResult{0, err};
    size_t n = std::min(want, buffer_.Size());
    std::copy_n(buffer_.Data().data(), n, buffer.data());
    buffer_.Consume(n);
    frameLeft_ -= n;
    co_return IoResult{n, {}};
  }
}

Task<Error> EngineConn::nextDataFrame() {
  while (true) {
    // Frames already buffered behind a failure are never looked at.
    if (readErr_) co_return readErr_;
    // The second byte tells how long the header is. Nothing is consumed until all of it is
    // buffered, so a call after a timeout starts again at the first byte.
    if (Error err = co_await fill(2)) co_return err;
    size_t headerLen = serverHeaderLen(buffer_.Data()[1]);
    if (Error err = co_await fill(headerLen)) co_return err;
    // Both flags are needed: before the first message finalFrame_ is false as well, though no
    // message is open.
    auto frame = parseServerHeader(buffer_.Data().first(headerLen), inMessage_ && !finalFrame_);
    if (!frame) {
      readErr_ = frame.error();
      co_return readErr_;
    }
    if (!isControl(frame->opcode)) {
      buffer_.Consume(headerLen);
      // A continuation keeps the type that the message's first frame set.
      if (frame->opcode != opContinuation) {
        inMessage_ = true;
        messageType_ = frame->opcode;
      }
      finalFrame_ = frame->fin;
      frameLeft_ = frame->payloadLen;
      co_return Error();
    }
    // A control frame is taken whole, so a timeout never leaves half of one.
    size_t frameLen = headerLen + static_cast<size_t>(frame->payloadLen);
    if (Error err = co_await fill(frameLen)) co_return err;
    // Copied out because the frame leaves the buffer before it is handled.
    std::array<uint8_t, maxControlPayloadLen> payload{};
    std::copy_n(buffer_.Data().data() + headerLen, frame->payloadLen, payload.data());
    buffer_.Consume(frameLen);
    if (Error err = co_await handleControl(frame->opcode, ConstBytes(payload.data(), frame->payloadLen))) co_return err;
  }
}

Task<Error> EngineConn::handleControl(uint8_t opcode, ConstBytes payload) {
  if (opcode == opPing) {
    // Best effort: a peer that cannot take the pong soon finds out on its own.
    co_await WriteControl(opPong, payload, Clock::now() + kPongTimeout);
    co_return Error();
  }
  if (opcode == opPong) co_return Error();
  if (payload.size() == 1) {
    readErr_ = protocolError("close frame with a one-byte payload");
    co_return readErr_;
  }
  // The code is big-endian: bytes 0x03 0xE8 give 1000. An empty payload is reported as 1005.
  int code = payload.empty() ? CloseNoStatusReceived : payload[0] << 8 | payload[1];
  std::string_view text = payload.size() > 2 ? asText(payload.subspan(2)) : std::string_view();
  // Stored before the handler runs, so reading has already ended by then.
  readErr_ = newCloseError(code, text);
  if (closeHandler_) closeHandler_(code, text);
  co_return readErr_;
}

Task<Error> EngineConn::fill(size_t n) {
  while (buffer_.Size() < n) {
    if (readErr_) co_return readErr_;
    IoResult read = co_await conn_->Read(buffer_.Space());
    // Bytes that arrive together with an error are kept, so a retry after a timeout still finds
    // them.
    buffer_.Commit(read.n);
    if (read.err) co_return readFailure(read.err);
  }
  co_return Error();
}

Error EngineConn::readFailure(const Error& err) {
  if (Is(err, ErrTimeout())) return err;
  // A bare EOF here means that no close frame came, hence 1006; other errors are kept as they are.
  readErr_ = err.SameAs(ErrEOF()) ? newCloseError(CloseAbnormalClosure, "", ErrUnexpectedEOF()) : err;
  return readErr_;
}

Task<Error> EngineConn::WriteMessage(uint8_t type, ConstBytes data) {
  auto guard = co_await writeLock_.Lock();
  if (!guard) co_return guard.error();
  // Checked under the lock, since the frame waited for may have been a close frame or may have
  // broken the stream.
  if (Error refused = writeRefusal()) co_return refused;
  // A control frame leaves its own deadline on the connection; this puts the data deadline back.
  if (appliedWriteDeadline_ != writeDeadline_) {
    if (Error err = conn_->SetWriteDeadline(writeDeadline_)) co_return err;
    appliedWriteDeadline_ = writeDeadline_;
  }
  co_return co_await writeFrame(type, data);
}

Task<Error> EngineConn::WriteControl(uint8_t type, ConstBytes payload, TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto locked = co_await (writeLock_.Lock() || sleepUntil(deadline));
  // Index 0 is the lock and index 1 the timer.
  if (locked.index() != 0) co_return ErrTimeout();
  auto& guard = std::get<0>(locked);
  if (!guard) co_return guard.error();
  if (Error refused = writeRefusal()) co_return refused;
  if (Error err = conn_->SetWriteDeadline(deadline)) co_return err;
  appliedWriteDeadline_ = deadline;
  // Set before the write, so a close frame that fails still counts as sent.
  if (type == opClose) closeSent_ = true;
  co_return co_await writeFrame(type, payload);
}

void EngineConn::SetWriteDeadline(TimePoint deadline) {
  writeDeadline_ = deadline;
  // Also for a frame in progress, so moving the deadline can end a blocked
  // write.
  if (!conn_->SetWriteDeadline(deadline)) appliedWriteDeadline_ = deadline;
}

Error EngineConn::writeRefusal() const {
  // The broken stream comes first, so its original error is reported even after a close frame.
  if (writeBroken_) return writeBroken_;
  if (closeSent_) return ErrCloseSent();
  return {};
}

Task<Error> EngineConn::writeFrame(uint8_t opcode, ConstBytes payload) {
  maskKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    co_return Error::New("websocket: the random source failed");
  }
  // The buffer is kept between frames and holds at most one header and one chunk, however large
  // the message.
  size_t needed = maxClientHeaderLen + std::min(payload.size(), kWriteChunk);
  if (frameCapacity_ < needed) {
    frame_ = std::make_unique_for_overwrite<uint8_t[]>(needed);
    frameCapacity_ = needed;
  }
  size_t headerLen = putClientHeader(frame_.get(), opcode, payload.size(), key);
  size_t offset = 0;
  // The body runs at least once, so an empty payload still sends its header. A payload of 70,000
  // bytes goes out as 32,768, 32,768 and 4,464.
  do {
    size_t chunk = std::min(payload.size() - offset, kWriteChunk);
    // The offset keeps the repeating key in step from one chunk to the next.
    maskCopy(frame_.get() + headerLen, payload.subspan(offset, chunk), key, offset);
    IoResult written = co_await conn_->Write(ConstBytes(frame_.get(), headerLen + chunk));
    if (written.err) {
      // Part of the frame is out: nothing sent after it could be read.
      if (written.n > 0 || offset > 0) writeBroken_ = written.err;
      co_return written.err;
    }
    offset += chunk;
    // Only the first write carries the header; later chunks start at the front of the buffer.
    headerLen = 0;
  } while (offset < payload.size());
  co_return Error();
}

}  // namespace corvane::websocket
