/*
 * Wraps the chain's stream and packet dialers so that a failed dial reports one of three fixed
 * errors, without the details of the underlying one, while a successful connection passes through
 * unchanged.
 */
#include "httpproxy/sanitize_error_dialer.h"

#include "transport/lookup/this_machine.h"

namespace corvane::httpproxy {

bool isCancelledError(const Error& err) {
  if (!err) return false;
  if (Is(err, ErrCanceled())) return true;
  constexpr std::string_view kAborted = "operation was canceled";
  // Catches a cancellation known only by its text, such as "dial: operation was canceled".
  return err.Message().ends_with(kAborted);
}

Error sanitizeError(const Error& err) {
  if (isCancelledError(err)) return ErrCanceled();
  // Returning the bare sentinel drops any wrapping text, yet `Is` still matches it, which the
  // CONNECT handler needs for its 403.
  if (Is(err, transport::ErrResolvesToThisMachine())) return transport::ErrResolvesToThisMachine();
  return Error::New("base dial failed");
}

Task<Result<transport::StreamConnPtr>> sanitizeErrorDialer::DialStream(Context ctx, std::string address) const {
  auto conn = co_await StreamDialer->DialStream(std::move(ctx), std::move(address));
  if (conn) co_return conn;
  co_return Fail(sanitizeError(conn.error()));
}

Task<Result<transport::ConnectionPtr>> sanitizeErrorPacketDialer::DialPacket(Context ctx, std::string address) const {
  auto conn = co_await PacketDialer->DialPacket(std::move(ctx), std::move(address));
  if (conn) co_return conn;
  co_return Fail(sanitizeError(conn.error()));
}

}  // namespace corvane::httpproxy
