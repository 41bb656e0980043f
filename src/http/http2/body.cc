/*
 * Reads a response body from its HTTP/2 stream and lets go of stream and watch together at the
 * end, on failure or on destruction.
 */
#include "http/http2/body.h"

namespace corvane::http {

Http2ResponseBody::Http2ResponseBody(std::shared_ptr<Http2Stream> stream, std::unique_ptr<transport::ConnWatch> watch)
    : stream_(std::move(stream)), watch_(std::move(watch)) {
  if (stream_->BodyDone()) Release();
}

Http2ResponseBody::~Http2ResponseBody() {
  if (stream_) Release();
}

Task<IoResult> Http2ResponseBody::Read(Bytes buffer) {
  if (!stream_) co_return IoResult{0, end_};
  IoResult read = co_await stream_->ReadBody(buffer);
  if (!read.err) co_return read;
  // end_ starts as EOF, so only a failure needs storing for later reads to repeat.
  if (!Is(read.err, ErrEOF())) {
    if (Error why = watch_->Err()) read.err = why;
    end_ = read.err;
  }
  Release();
  co_return read;
}

void Http2ResponseBody::Release() {
  watch_->Disarm();
  stream_->Cancel();
  stream_.reset();
}

}  // namespace corvane::http
