/*
 * Turns a plain stream dialer into one that hands back TLS connections. NewStreamDialer refuses a
 * null base dialer and fetches the shared engine context, so an engine that cannot be set up is
 * reported there and not on a dial. DialStream then dials the inner stream and passes it to
 * wrapConnWith with the dialer's options, context and session cache.
 */
#include "transport/tls/stream_dialer.h"

#include "transport/address/address.h"
#include "transport/tls/wrap_conn.h"

namespace corvane::tls {

StreamDialer::StreamDialer(transport::StreamDialerPtr dialer, std::vector<ClientOption> options,
                           ClientContextPtr context)
    : dialer_(std::move(dialer)),
      options_(std::move(options)),
      context_(std::move(context)),
      sessions_(std::make_shared<ClientSessionCache>()) {}

Task<Result<transport::StreamConnPtr>> StreamDialer::DialStream(Context ctx, std::string remoteAddr) const {
  // Splitting comes before dialing, so a malformed address opens no connection.
  auto split = transport::SplitHostPort(remoteAddr);
  if (!split) co_return Fail(Errorf("invalid address: {}", split.error()));
  auto conn = co_await dialer_->DialStream(ctx, remoteAddr);
  if (!conn) co_return Fail(conn.error());
  // Every argument is a local moved in: g++ 12 may destroy a copy made
  // inside a co_await expression twice.
  transport::StreamConnPtr inner = *conn;
  ClientContextPtr context = context_;
  ClientSessionCachePtr sessions = sessions_;
  auto tlsConn = co_await wrapConnWith(std::move(context), std::move(sessions), std::move(remoteAddr), std::move(ctx),
                                       std::move(inner), std::move(split->host), options_);
  // `inner` was a copy of the pointer, so *conn still reaches the stream and can close it.
  if (!tlsConn) {
    (*conn)->Close();
    co_return Fail(tlsConn.error());
  }
  co_return *tlsConn;
}

Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr baseDialer,
                                                   std::vector<ClientOption> options) {
  if (!baseDialer) return Fail(Error::New("base dialer must not be nil"));
  const Result<ClientContextPtr>& context = ClientContext::Shared();
  if (!context) return Fail(context.error());
  return std::make_shared<StreamDialer>(std::move(baseDialer), std::move(options), *context);
}

}  // namespace corvane::tls
