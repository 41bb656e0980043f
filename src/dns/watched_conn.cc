#include "dns/watched_conn.h"

namespace corvane::dns {

watchedConn::watchedConn(const asio::any_io_executor& executor, const Context& ctx, transport::ConnectionPtr conn)
    : conn_(std::move(conn)), watch_(executor, ctx, [conn = conn_] { conn->Close(); }) {
  // A failure to set it is not the query's: the Context still ends the wait.
  if (auto deadline = ctx.Deadline()) conn_->SetDeadline(*deadline);
}

watchedConn::~watchedConn() { conn_->Close(); }

Task<IoResult> watchedConn::Read(Bytes buffer) {
  IoResult read = co_await conn_->Read(buffer);
  co_return Explain(std::move(read));
}

Task<IoResult> watchedConn::Write(ConstBytes data) {
  IoResult written = co_await conn_->Write(data);
  co_return Explain(std::move(written));
}

// The deadline passing is the connection's own timeout, whichever of the
// two timers went first; a cancellation is the Context's.
IoResult watchedConn::Explain(IoResult result) const {
  Error why = watch_.Err();
  if (!result.err || !why) return result;
  result.err = Is(why, ErrDeadlineExceeded()) ? ErrTimeout() : why;
  return result;
}

}  // namespace corvane::dns
