#pragma once

#include <boost/beast/http/fields.hpp>
#include <functional>
#include <vector>

#include "core/io.h"
#include "transport/connection.h"

namespace corvane::http {

// What a handler gets when it takes the client connection over: the raw
// connection and the bytes the client sent after the request head.
struct Hijacked {
  transport::StreamConnPtr conn;
  std::vector<uint8_t> buffered;
};

// Writes one response on a client connection. The head goes out with the
// first body bytes past a small buffer, or when the handler ends; a response
// that fits the buffer gets a Content-Length, a longer one without a declared
// length is sent chunked.
class ResponseWriter : public Writer {
 public:
  // `on_hijack` runs when the connection is taken over and hands back the
  // bytes the server read past the request head.
  ResponseWriter(transport::StreamConnPtr conn, bool head_request, std::function<std::vector<uint8_t>()> on_hijack);

  boost::beast::http::fields& Header() { return header_; }
  // Fixes the status; the head is sent with the body.
  void WriteHeader(unsigned status);
  Task<IoResult> Write(ConstBytes data) override;
  // Sends whatever is buffered and ends the body.
  Task<Error> Finish();

  // Takes the connection over; the server then neither reads, writes nor
  // closes it. Fails once the response has started.
  Result<Hijacked> Hijack();
  // Closes the connection after this response instead of keeping it alive.
  void CloseAfter() { close_after_ = true; }
  bool WantsClose() const { return failed_ || close_after_; }
  unsigned Status() const { return status_; }

 private:
  // Sends the head if not yet sent, then the buffered body; `final` ends it.
  Task<Error> Flush(bool final);
  void AppendHead(std::vector<uint8_t>& out, bool final);

  transport::StreamConnPtr conn_;
  bool head_request_;
  std::function<std::vector<uint8_t>()> on_hijack_;
  boost::beast::http::fields header_;
  unsigned status_ = 0;
  std::vector<uint8_t> pending_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  bool close_after_ = false;
};

// Answers with a plain-text error: status `status`, body `message` and a line feed.
Task<void> WriteError(ResponseWriter& response, std::string_view message, unsigned status);

}  // namespace corvane::http
