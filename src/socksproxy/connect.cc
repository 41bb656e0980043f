/*
 * Carries one CONNECT from dial to tunnel: the reply callback turns the dial's outcome into bytes,
 * which are written before the tunnel starts or the client is closed.
 */
#include "socksproxy/connect.h"

#include "http/server/client_gone_watch.h"
#include "transport/tunnel.h"

namespace corvane::socksproxy {

Task<void> Connect(const transport::StreamDialer& dialer, transport::StreamConnPtr client, HeadReader& head,
                   std::string target, const ConnectReply& reply) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  http::ClientGoneWatch watch(client, cancel);
  // Bytes already behind the request mean the client is there.
  if (!head.HasRest()) watch.Start(co_await asio::this_coro::executor);
  auto dialed = co_await dialer.DialStream(ctx, std::move(target));
  // Bytes the watch picked up go into the head's buffer here, so TakeRest below can hand them to
  // the tunnel.
  co_await watch.Stop(head.Rest());
  std::vector<uint8_t> answer = reply(dialed);
  co_await client->Write(answer);
  if (dialed) {
    co_await transport::Tunnel(client, head.TakeRest(), *dialed);
  } else {
    client->Close();
  }
  cancel();
}

}  // namespace corvane::socksproxy
