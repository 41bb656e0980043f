/*
 * Picks SOCKS4 or SOCKS5 from a connection's first byte, parses the request under a read deadline,
 * then hands the connection to Connect or to a UDP association. The HeadReader lives in
 * ServeConn's frame and is passed by reference, which holds because ServeConn awaits the handler.
 * The counters in stats_ are shared with the associations.
 */
#include "socksproxy/server.h"

#include "socksproxy/connect.h"
#include "socksproxy/head_reader.h"
#include "socksproxy/reply.h"
#include "socksproxy/socks4_request.h"
#include "socksproxy/socks5_handshake.h"

namespace corvane::socksproxy {

namespace {
constexpr uint8_t kSocks4 = 4;
}  // namespace

Server::Server(transport::StreamDialerPtr dialer, PacketSidePtr packets, ServerOptions options)
    : dialer_(std::move(dialer)),
      packets_(std::move(packets)),
      options_(options),
      stats_(std::make_shared<RelayStats>()) {}

Task<void> Server::ServeConn(transport::StreamConnPtr conn, boost::beast::flat_buffer received) {
  // The first byte has come; the whole head has as long as an HTTP one.
  conn->SetReadDeadline(Clock::now() + options_.head_timeout);
  // The byte is looked at but not consumed, since the parser checks the version again. Anything
  // other than 4 goes to the SOCKS5 handshake, which rejects a wrong version.
  auto first = received.data();
  bool socks4 = first.size() > 0 && *static_cast<const uint8_t*>(first.data()) == kSocks4;
  HeadReader head(*conn, std::move(received));
  if (socks4) {
    co_await ServeSocks4(std::move(conn), head);
  } else {
    co_await ServeSocks5(std::move(conn), head);
  }
}

Task<void> Server::ServeSocks5(transport::StreamConnPtr conn, HeadReader& head) {
  auto request = co_await Socks5Handshake(head, *conn);
  // Nothing is written here, because the handshake has already sent the refusal where there is
  // one.
  if (!request) {
    conn->Close();
    co_return;
  }
  // The deadline covers the head alone; left in place it would also cut off later reads of the
  // tunnel or the control connection.
  conn->SetReadDeadline({});
  if (request->command == Socks5Command::kUDPAssociate) co_return co_await Associate(std::move(conn), request->port);
  co_await Connect(*dialer_, std::move(conn), head, std::move(request->target),
                   [](const Result<transport::StreamConnPtr>& dialed) {
                     if (!dialed) return Socks5Reply(ReplyFor(dialed.error()));
                     return Socks5Reply(Reply::kSucceeded, (*dialed)->LocalAddr().get());
                   });
}

Task<void> Server::ServeSocks4(transport::StreamConnPtr conn, HeadReader& head) {
  auto target = co_await Socks4Request(head);
  if (!target) {
    co_await conn->Write(Socks4Reply(false));
    conn->Close();
    co_return;
  }
  conn->SetReadDeadline({});
  co_await Connect(*dialer_, std::move(conn), head, std::move(*target),
                   [](const Result<transport::StreamConnPtr>& dialed) {
                     auto reply = Socks4Reply(dialed.has_value());
                     return std::vector<uint8_t>(reply.begin(), reply.end());
                   });
}

Task<void> Server::Associate(transport::StreamConnPtr conn, uint16_t client_port) {
  // No suspension lies between this check and the increment, so another coroutine on the same
  // thread cannot slip past the limit. With a limit of 256, the 257th association at once is
  // refused.
  if (!packets_ || stats_->associations >= options_.max_associations) {
    co_await conn->Write(Socks5Reply(packets_ ? Reply::kGeneralFailure : Reply::kCommandNotSupported));
    conn->Close();
    co_return;
  }
  ++stats_->associations;
  co_await RunAssociation(std::move(conn), client_port, *packets_, options_.association, stats_);
  --stats_->associations;
}

}  // namespace corvane::socksproxy
