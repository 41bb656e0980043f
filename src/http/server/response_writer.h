#pragma once

#include <boost/beast/http/fields.hpp>
#include <functional>
#include <optional>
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
// first body bytes past a small buffer, or when the handler ends. A response
// that fits the buffer gets a Content-Length; a longer one without a declared
// length is sent chunked to HTTP/1.1 clients and ended by closing the
// connection for HTTP/1.0 ones.
class ResponseWriter : public Writer, public ReaderFrom {
 public:
  // `on_hijack` runs when the connection is taken over and hands back the
  // bytes the server read past the request head. `version` is the request's
  // (10 or 11).
  ResponseWriter(transport::StreamConnPtr conn, bool head_request, unsigned version,
                 std::function<Task<std::vector<uint8_t>>()> on_hijack);

  boost::beast::http::fields& Header() { return header_; }
  // Fixes the status; the head is sent with the body.
  void WriteHeader(unsigned status);
  Task<IoResult> Write(ConstBytes data) override;
  // A body whose length the head declares, from a LimitedReader held to what
  // is left of it, goes to the connection's own ReadFrom (between two TCP
  // connections the kernel moves it); anything else goes through Write.
  Task<CopyResult> ReadFrom(Reader& source) override;
  // Sends whatever is buffered and ends the body.
  Task<Error> Finish();

  // Ends a body that broke off part-way so that the client sees it as cut:
  // chunked coding loses its last chunk, a declared length stays short, and
  // the connection closes. `message` (and a line feed) is added where that
  // cannot pass for the rest of the body: as a chunk of a chunked body, or as
  // a 503 answer of its own when nothing of this response has gone out yet.
  Task<void> Cut(std::string_view message);

  // Takes the connection over; the server then neither reads, writes nor
  // closes it. Fails once the response has started.
  Task<Result<Hijacked>> Hijack();
  // Closes the connection after this response instead of keeping it alive.
  void CloseAfter() { close_after_ = true; }
  bool WantsClose() const { return failed_ || close_after_; }
  unsigned Status() const { return status_; }
  bool HeadSent() const { return head_sent_; }

 private:
  // Sends the head if not yet sent, the buffered bytes and then `data`;
  // `final` ends the body.
  Task<Error> Send(ConstBytes data, bool final);
  void AppendHead(std::vector<uint8_t>& out, bool final);
  // The framing of a chunk of `size` bytes; ends the chunk before it.
  void AppendChunkStart(std::vector<uint8_t>& out, size_t size);
  bool SendsBody() const;

  transport::StreamConnPtr conn_;
  bool head_request_;
  unsigned version_;
  std::function<Task<std::vector<uint8_t>>()> on_hijack_;
  boost::beast::http::fields header_;
  unsigned status_ = 0;
  std::vector<uint8_t> pending_;
  std::optional<uint64_t> declared_length_;
  uint64_t body_sent_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool chunk_open_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  bool close_after_ = false;
};

// Answers with a plain-text error: status `status`, body `message` and a line feed.
Task<void> WriteError(ResponseWriter& response, std::string_view message, unsigned status);

}  // namespace corvane::http
