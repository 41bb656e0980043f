/*
 * Makes a dialer that connects through another one and wraps each connection it gets before
 * handing it on.
 */
#include "transport/tlsfrag/stream_dialer.h"

#include "transport/adaptors.h"
#include "transport/tlsfrag/wrap_conn.h"

namespace corvane::tlsfrag {

namespace {

// The parameters are taken by value so that they live in the coroutine across its waits.
Task<Result<transport::StreamConnPtr>> dialFixedLen(transport::StreamDialerPtr base, int64_t splitLen, Context ctx,
                                                    std::string address) {
  auto conn = co_await base->DialStream(std::move(ctx), std::move(address));
  if (!conn) co_return Fail(conn.error());
  auto wrapped = WrapConnFixedLen(*conn, splitLen);
  // The caller gets only the error and could not close the connection itself.
  if (!wrapped) {
    (*conn)->Close();
    co_return Fail(wrapped.error());
  }
  co_return *wrapped;
}

}  // namespace

Result<transport::StreamDialerPtr> NewFixedLenStreamDialer(transport::StreamDialerPtr base, int64_t splitLen) {
  if (!base) return Fail(Error::New("base dialer must not be nil"));
  if (splitLen == 0) return base;
  // Captured by value, as the dialer outlives this call.
  return std::make_shared<transport::FuncStreamDialer>([base, splitLen](Context ctx, std::string address) {
    return dialFixedLen(base, splitLen, std::move(ctx), std::move(address));
  });
}

}  // namespace corvane::tlsfrag
