/*
 * Streams a response body and settles what becomes of its connection. Each way out, from the
 * constructor to the destructor, goes through Release, which empties conn_; after that, reads
 * answer with end_ alone.
 */
#include "http/client/body.h"

namespace corvane::http {

ResponseBody::ResponseBody(ClientConnPtr conn, std::unique_ptr<transport::ConnWatch> watch,
                           std::weak_ptr<ConnPool> pool, std::string key)
    : conn_(std::move(conn)), watch_(std::move(watch)), pool_(std::move(pool)), key_(std::move(key)) {
  // Bodiless answers (HEAD, 204, 304, a zero length) free the connection at once.
  if (conn_->BodyDone()) Release(true);
}

ResponseBody::~ResponseBody() {
  if (conn_) Release(false);
}

Task<IoResult> ResponseBody::Read(Bytes buffer) {
  if (!conn_) co_return IoResult{0, end_};
  IoResult read = co_await conn_->ReadBody(buffer);
  if (read.err && !Is(read.err, ErrEOF())) {
    read.err = Failed(read.err);
    co_return read;
  }
  if (conn_->BodyDone()) Release(true);
  co_return read;
}

Task<CopyResult> ResponseBody::WriteTo(Writer& destination) {
  if (!conn_) co_return CopyResult{0, Is(end_, ErrEOF()) ? Error() : end_};
  CopyResult copied = co_await conn_->CopyBody(destination);
  if (copied.err) {
    copied.err = Failed(copied.err);
    co_return copied;
  }
  // A copy without an error still has to have reached the body's end before the connection may be
  // pooled.
  Release(conn_->BodyDone());
  co_return copied;
}

Error ResponseBody::Failed(Error err) {
  if (Error why = watch_->Err()) err = why;
  end_ = err;
  Release(false);
  return err;
}

void ResponseBody::Release(bool reuse) {
  // This request's Context must lose its hold before the pool can lend the connection to another
  // request.
  watch_->Disarm();
  ClientConnPtr conn = std::move(conn_);
  if (reuse && conn->Reusable()) {
    if (auto pool = pool_.lock()) {
      pool->Put(key_, std::move(conn));
      return;
    }
  }
  conn->Close();
}

}  // namespace corvane::http
