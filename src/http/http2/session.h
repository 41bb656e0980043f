#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/asio.h"
#include "core/async_condition.h"
#include "core/context.h"
#include "core/result.h"
#include "http/client/conn.h"
#include "http/http2/stream.h"
#include "transport/connection.h"

struct nghttp2_session;

namespace corvane::http {

// The flow-control windows the client gives the server: what may arrive
// unread for one stream, and for all streams of a connection together.
inline constexpr int32_t kHttp2StreamWindow = 256 * 1024;
inline constexpr int32_t kHttp2ConnectionWindow = 8 * 1024 * 1024;

// The client's end of one HTTP/2 connection, carrying any number of
// concurrent requests as streams. One task reads the connection and feeds
// nghttp2; another writes what nghttp2 has to send, gathered into as few
// writes as it comes, one at a time. Everything runs on one executor.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // Starts HTTP/2 on `conn` (TLS with "h2" agreed, or anything the peer
  // knows to speak HTTP/2 on): the connection preface and settings go out
  // at once.
  static Result<std::shared_ptr<Http2Session>> Start(const asio::any_io_executor& executor,
                                                     transport::ConnectionPtr conn);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  const asio::any_io_executor& GetExecutor() const { return executor_; }

  // Opens a stream for the request `head`; with `has_body` its DATA comes
  // from the stream's SendBody, declared as `body_length` when known.
  Result<std::shared_ptr<Http2Stream>> Submit(const RequestHead& head, bool has_body,
                                              std::optional<uint64_t> body_length);

  // Takes another request now: open, no GOAWAY either way, and the
  // server's limit on concurrent streams not reached. Until the server's
  // settings arrive that limit is taken to be 100, so requests never wait
  // on a server that has not spoken yet.
  bool HasRoom() const;
  size_t ActiveStreams() const { return streams_.size(); }
  bool Ended() const { return ended_; }
  // Runs `on_change` whenever what the three above report may have changed.
  void OnChange(std::function<void()> on_change) { on_change_ = std::move(on_change); }

  // Takes no more requests (GOAWAY) and closes the connection once the
  // streams under way have ended: at once when there are none.
  void Shutdown();

  // When the server last sent anything.
  TimePoint LastReceived() const { return last_received_; }
  // Whether the server still answers: a PING, whose answer must come within
  // `limit`. Without one the connection ends, failing its streams with the
  // error returned. Asked again while a PING is out, it waits for that one.
  Task<Error> Ping(Clock::duration limit);

  // For its streams.
  void Consume(int32_t stream_id, size_t n);
  void Reset(int32_t stream_id, uint32_t error_code);
  void ResumeData(int32_t stream_id);

 private:
  struct Callbacks;

  Http2Session(const asio::any_io_executor& executor, transport::ConnectionPtr conn);
  Error Init();
  // The two tasks keep the session alive until the connection has ended.
  static Task<void> ReadLoop(std::shared_ptr<Http2Session> self);
  static Task<void> WriteLoop(std::shared_ptr<Http2Session> self);
  // The next bytes nghttp2 has to send, up to a write's worth; empty when none.
  Result<std::vector<uint8_t>> Gather();
  void Flush();
  // After nghttp2 ran: ends a session with nothing left to do, and tells
  // whoever watches it about changes.
  void Settle();
  // Closes the connection and fails the streams still open with `why`.
  void End(Error why);
  Http2Stream* Find(int32_t stream_id) const;

  asio::any_io_executor executor_;
  transport::ConnectionPtr conn_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Http2Stream>> streams_;
  asio::steady_timer write_wake_;
  bool write_wanted_ = false;
  bool writing_ = false;
  bool shutting_down_ = false;
  // Set where what HasRoom() and the like report may have changed;
  // Settle() passes it on.
  bool changed_ = false;
  bool ended_ = false;
  // A connection error nghttp2 found in what the server sent.
  Error protocol_error_;
  // Why the connection ended.
  Error end_error_;
  std::function<void()> on_change_;
  TimePoint last_received_;
  uint64_t pings_sent_ = 0;
  uint64_t pings_answered_ = 0;
  AsyncCondition ping_answered_;
};

}  // namespace corvane::http
