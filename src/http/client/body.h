#pragma once

#include <memory>
#include <string>

#include "core/io.h"
#include "http/client/conn.h"
#include "http/client/pool.h"
#include "transport/conn_watch.h"

namespace corvane::http {

// The body of a response as the caller reads it, still bound to the
// request's Context through `watch`. Once the body is complete the connection
// goes back to the pool (when both sides keep it open); dropping the reader
// earlier closes the connection, as its unread rest would otherwise stand in
// front of the next response.
class ResponseBody final : public Reader, public WriterTo {
 public:
  ResponseBody(ClientConnPtr conn, std::unique_ptr<transport::ConnWatch> watch, std::weak_ptr<ConnPool> pool,
               std::string key);
  ~ResponseBody() override;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;

  Task<IoResult> Read(Bytes buffer) override;
  // The rest of the body, by the connection's fastest way.
  Task<CopyResult> WriteTo(Writer& destination) override;

 private:
  void Release(bool reuse);
  // Reports a failed read or copy: the Context's error if it ended, else `err`.
  Error Failed(Error err);

  ClientConnPtr conn_;
  std::unique_ptr<transport::ConnWatch> watch_;
  std::weak_ptr<ConnPool> pool_;
  std::string key_;
  // What every read reports once the connection has been let go.
  Error end_ = ErrEOF();
};

}  // namespace corvane::http
