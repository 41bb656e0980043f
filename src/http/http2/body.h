#pragma once

#include <memory>

#include "core/io.h"
#include "http/http2/stream.h"
#include "transport/conn_watch.h"

namespace corvane::http {

// The body of a response that came over HTTP/2, still bound to the
// request's Context through `watch`. Dropping it before its end resets the
// stream (CANCEL), which leaves the connection and its other streams alone.
class Http2ResponseBody final : public Reader {
 public:
  Http2ResponseBody(std::shared_ptr<Http2Stream> stream, std::unique_ptr<transport::ConnWatch> watch);
  ~Http2ResponseBody() override;
  Http2ResponseBody(const Http2ResponseBody&) = delete;
  Http2ResponseBody& operator=(const Http2ResponseBody&) = delete;

  Task<IoResult> Read(Bytes buffer) override;

 private:
  void Release();

  std::shared_ptr<Http2Stream> stream_;
  std::unique_ptr<transport::ConnWatch> watch_;
  // What every read reports once the stream has been let go.
  Error end_ = ErrEOF();
};

}  // namespace corvane::http
