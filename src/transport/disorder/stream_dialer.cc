/*
 * Dials through a base dialer and returns its TCP connection wrapped with a writer that counts
 * writes and changes the hop limit for one of them.
 */
#include "transport/disorder/stream_dialer.h"

#include "transport/direct/tcp.h"
#include "transport/disorder/tcp_options.h"
#include "transport/disorder/writer.h"
#include "transport/wrap_conn.h"

namespace corvane::disorder {

// The arguments are checked only here; disorderDialer itself uses its dialer unchecked. Zero is
// valid and picks the first write.
Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer, int64_t disorderPacketN) {
  if (!dialer) return Fail(Error::New("argument dialer must not be nil"));
  if (disorderPacketN < 0) return Fail(Errorf("disorder argument must be >= 0, got {}", disorderPacketN));
  return std::make_shared<disorderDialer>(std::move(dialer), disorderPacketN);
}

Task<Result<transport::StreamConnPtr>> disorderDialer::DialStream(Context ctx, std::string remoteAddr) const {
  auto dialed = co_await dialer_->DialStream(std::move(ctx), std::move(remoteAddr));
  if (!dialed) co_return Fail(dialed.error());
  // The hop limit belongs to the socket, and the writes counted must be the
  // ones that reach it unchanged: nothing may sit in between.
  auto conn = std::dynamic_pointer_cast<transport::TCPConn>(*dialed);
  if (!conn) {
    (*dialed)->Close();
    co_return Fail(Error::New("disorder strategy: expected base dialer to return TCPConn"));
  }
  auto tcpOptions = NewTCPOptions(conn);
  if (!tcpOptions) {
    // The connection is already open and won't be returned, so it is closed before the error goes
    // back.
    conn->Close();
    co_return Fail(tcpOptions.error());
  }
  // Each connection gets its own writer and count: with 2, writes 0 and 1 pass and the third is
  // chosen.
  auto writer = std::make_shared<disorderWriter>(conn, std::move(*tcpOptions), disorderPacketN_);
  co_return transport::WrapConn(conn, conn, std::move(writer));
}

}  // namespace corvane::disorder
