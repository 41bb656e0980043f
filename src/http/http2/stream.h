#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/io.h"
#include "core/result.h"
#include "http/client/conn.h"

namespace corvane::http {

class Http2Session;

// The error of a stream the server refused before acting on it (RST_STREAM
// REFUSED_STREAM, or above the last stream its GOAWAY accepted).
const Error& ErrStreamRefused();

// One request and its response on an HTTP/2 connection. The session hands it
// what the server sends for it and takes its request body from it; the
// request's task sends the body and reads the response through it.
class Http2Stream {
 public:
  Http2Stream(const asio::any_io_executor& executor, std::weak_ptr<Http2Session> session, int32_t id);
  Http2Stream(const Http2Stream&) = delete;
  Http2Stream& operator=(const Http2Stream&) = delete;

  int32_t Id() const { return id_; }

  // The request's side, one call at a time.
  //
  // Sends `body` until EOF as DATA frames, as flow control lets them go,
  // and returns once the last of it went to the connection or the stream
  // ended first (ReadHead then tells how). Fails when the body cannot be
  // read or is not of the declared `length`.
  Task<Error> SendBody(Reader& body, std::optional<uint64_t> length);
  // The final response head, past interim (1xx) ones.
  Task<Result<ResponseHead>> ReadHead();
  // The response body; EOF once the server ended the stream and all of it
  // has been read. What arrives waits here until read, no more than the
  // stream's flow-control window.
  Task<IoResult> ReadBody(Bytes buffer);
  bool BodyDone() const { return end_stream_ && Unread() == 0; }
  // Resets the stream (CANCEL) unless it is closed, and gives the window of
  // whatever arrived unread back to the connection. Later reads fail.
  void Cancel();
  // The server did not act on the request: it may be sent again.
  bool Refused() const { return refused_; }
  // The connection ended before anything of the response arrived: the
  // server may or may not have acted on the request.
  bool Lost() const { return lost_; }

  // The session's side, from what the connection carries.
  //
  // A field of the header block being received; false when the head grows
  // past what the client takes (the stream is then reset).
  bool AddField(std::string_view name, std::string_view value);
  void EndHeaders();
  void AddData(ConstBytes data);
  void EndStream();
  void HeadersSent() { headers_sent_ = true; }
  void Closed(uint32_t error_code);
  void ConnectionEnded(const Error& err);
  // Fills a DATA frame from the body SendBody has handed over; an
  // nghttp2 data source callback's result.
  ssize_t ReadRequestData(uint8_t* buffer, size_t length, uint32_t* data_flags);

 private:
  bool Over() const { return closed_ || error_; }
  size_t Unread() const { return received_.size() - received_offset_; }
  void Wake() { wake_.cancel(); }
  template <typename Condition>
  Task<void> WaitUntil(Condition done);
  void Consumed(size_t n);

  std::weak_ptr<Http2Session> session_;
  int32_t id_;
  asio::steady_timer wake_;

  // The response.
  ResponseHead head_;
  bool head_ready_ = false;
  bool block_has_status_ = false;
  size_t head_size_ = 0;
  std::string received_;
  size_t received_offset_ = 0;
  bool end_stream_ = false;

  // The request body on its way out.
  std::string upload_;
  size_t upload_offset_ = 0;
  bool upload_end_ = false;   // upload_ holds the last of the body
  bool upload_sent_ = false;  // and it all went into DATA frames

  bool headers_sent_ = false;
  bool closed_ = false;
  bool cancelled_ = false;
  bool refused_ = false;
  bool lost_ = false;
  Error error_;
};

}  // namespace corvane::http
