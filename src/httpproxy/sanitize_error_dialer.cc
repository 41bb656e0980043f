#include "httpproxy/sanitize_error_dialer.h"

namespace corvane::httpproxy {

bool isCancelledError(const Error& err) {
  if (!err) return false;
  if (Is(err, ErrCanceled())) return true;
  constexpr std::string_view kAborted = "operation was canceled";
  return err.Message().ends_with(kAborted);
}

Task<Result<transport::StreamConnPtr>> sanitizeErrorDialer::DialStream(Context ctx, std::string address) const {
  auto conn = co_await StreamDialer->DialStream(std::move(ctx), std::move(address));
  if (conn) co_return conn;
  if (isCancelledError(conn.error())) co_return Fail(ErrCanceled());
  co_return Fail(Error::New("base dial failed"));
}

}  // namespace corvane::httpproxy
