#include "transport/shadowsocks/stream_dialer.h"

#include "transport/address/socks_address.h"
#include "transport/shadowsocks/stream.h"
#include "transport/wrap_conn.h"

namespace corvane::shadowsocks {

namespace {

// Sends the held-back target address alone if the client has not written by
// then. Never cancelled: after the client's first write there is nothing
// left to flush, and on a closed connection the flush fails unseen.
Task<void> FlushAfter(std::shared_ptr<Writer> writer, std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(kUseTuple);
  co_await writer->Flush();
}

}  // namespace

Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamEndpointPtr endpoint, EncryptionKeyPtr key) {
  if (!endpoint) return Fail(Error::New("argument endpoint must not be nil"));
  if (!key) return Fail(Error::New("argument key must not be nil"));
  return std::make_shared<StreamDialer>(std::move(endpoint), std::move(key));
}

Task<Result<transport::StreamConnPtr>> StreamDialer::DialStream(Context ctx, std::string remoteAddr) const {
  std::vector<uint8_t> target;
  if (transport::AppendSocksAddress(target, remoteAddr)) co_return Fail(Error::New("failed to parse target address"));
  auto raw = co_await endpoint_->ConnectStream(std::move(ctx));
  if (!raw) co_return Fail(raw.error());
  transport::StreamConnPtr conn = *raw;

  auto writer = NewWriter(conn, key_);
  if (SaltGenerator) writer->SetSaltGenerator(SaltGenerator);
  IoResult queued = co_await writer->LazyWrite(target);
  if (queued.err) {
    conn->Close();
    co_return Fail(Error::New("failed to write target address"));
  }
  asio::co_spawn(co_await asio::this_coro::executor, FlushAfter(writer, ClientDataWait), asio::detached);
  auto reader = NewReader(conn, key_);
  co_return transport::WrapConn(conn, reader, writer);
}

}  // namespace corvane::shadowsocks
