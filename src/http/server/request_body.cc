/*
 * Feeds a request body to the handler through the parser that read the head, and sorts read
 * failures into a client that left, malformed framing, and transport errors.
 */
#include "http/server/request_body.h"

#include <boost/beast/http/read.hpp>

namespace corvane::http {

namespace bhttp = boost::beast::http;

const Error& ErrMalformedRequestBody() {
  static const Error sentinel = Error::New("http: malformed request body");
  return sentinel;
}

namespace {

Error BodyReadError(const boost::system::error_code& ec, const transport::StreamConnAsyncStream& stream) {
  // The client went away part-way through the body.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return ErrUnexpectedEOF();
  // Any other complaint of the parser is about the bytes the client sent.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
    return Errorf("{}: {}", ErrMalformedRequestBody(), ec.message());
  }
  return stream.ErrorFor(ec);
}

}  // namespace

Task<IoResult> RequestBodyReader::Read(Bytes out) {
  if (parser_.is_done()) {
    if (at_end_) std::exchange(at_end_, nullptr)();
    co_return IoResult{0, ErrEOF()};
  }
  if (out.empty()) co_return IoResult{};
  // Placed after the checks for a finished body and an empty `out`, so neither triggers the
  // callback. It is cleared before the await and so runs once, even if it is followed by many
  // reads.
  if (before_first_read_) {
    auto before = std::exchange(before_first_read_, nullptr);
    co_await before();
  }
  auto& body = parser_.get().body();
  body.data = out.data();
  body.size = out.size();
  auto [ec, ignored] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kUseTuple);
  size_t n = out.size() - body.size;
  // need_buffer means `out` was filled, not that the read failed.
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) co_return IoResult{n, BodyReadError(ec, stream_)};
  co_return IoResult{n, {}};
}

}  // namespace corvane::http
