/*
 * Turns a CONNECT request into a two-way byte tunnel. The constructor sets the base dialers that
 * "Transport" headers build on; each request then checks its authority, builds a dialer from its
 * header, dials the target and only afterwards takes the client connection over. Until the
 * takeover a failure is answered as an HTTP error through the response writer; after it the
 * handler writes to the raw connection itself.
 */
#include "httpproxy/connect_handler.h"

#include "config/config_size.h"
#include "core/await_context.h"
#include "httpproxy/sanitize_error_dialer.h"
#include "transport/address/address.h"
#include "transport/lookup/this_machine.h"
#include "transport/tunnel.h"

namespace corvane::httpproxy {

namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

ConstBytes AsBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Closes the client connection once the request is over.
Task<void> CloseWhenDone(Context ctx, transport::StreamConnPtr client) {
  // The server cancels the request's context once the handler returns, which wakes this coroutine.
  // A taken-over connection is no longer closed by the server, so the close happens here.
  co_await WaitDone(ctx);
  client->Close();
}

}  // namespace

connectHandler::connectHandler(transport::StreamDialerPtr dialer, Result<transport::PacketDialerPtr> packetDialer)
    : dialer_(std::make_shared<sanitizeErrorDialer>(std::move(dialer))), providers_(config::NewDefaultProviders()) {
  // Nothing a header builds may reach the network beside the proxy's chain:
  // a lookup sent straight from this machine would leave the tunnel.
  providers_->StreamDialers.BaseInstance = dialer_;
  if (packetDialer) {
    providers_->PacketDialers.BaseInstance = std::make_shared<sanitizeErrorPacketDialer>(std::move(*packetDialer));
  } else {
    providers_->PacketDialers.BaseInstance = nullptr;
    providers_->PacketDialers.BaseInstanceError = packetDialer.error();
  }
  providers_->PacketListeners.BaseInstance = nullptr;
}

Result<transport::StreamDialerPtr> connectHandler::headerChain(const Context& ctx, std::string_view text) const {
  // The text comes from the client, so its size is checked before anything parses it.
  if (Error tooLarge = config::CheckConfigSize(text)) return Fail(tooLarge);
  return providers_->NewStreamDialer(ctx, text);
}

Task<void> connectHandler::ServeHTTP(http::ResponseWriter& response, http::Request& request) const {
  // For CONNECT, `host` is the request target, such as "example.com:443", and not the Host field.
  auto split = transport::SplitHostPort(request.host);
  if (!split)
    co_return co_await http::WriteError(response,
                                        fmt::format("Authority \"{}\" is not a valid host:port", request.host), 400);
  if (split->port.empty()) co_return co_await http::WriteError(response, "Port number must be specified", 400);

  auto transport_field = request.header.find("Transport");
  // If the field is repeated, `find` yields the first one and the rest are ignored.
  std::string transportConfig = transport_field == request.header.end() ? "" : std::string(transport_field->value());
  auto dialer = headerChain(request.ctx, transportConfig);
  if (!dialer) {
    co_return co_await http::WriteError(response, fmt::format("Invalid config in Transport header: {}", dialer.error()),
                                        400);
  }
  // Dialing comes before the takeover so that a failure can still be answered with a status.
  auto target = co_await (*dialer)->DialStream(request.ctx, request.host);
  if (!target && Is(target.error(), transport::ErrResolvesToThisMachine())) {
    co_return co_await http::WriteError(
        response, fmt::format("Refused to connect to {}: {}", request.host, transport::ErrResolvesToThisMachine()),
        403);
  }
  if (!target) {
    co_return co_await http::WriteError(response,
                                        fmt::format("Failed to connect to {}: {}", request.host, target.error()), 503);
  }
  transport::StreamConnPtr targetConn = *target;

  auto hijacked = co_await response.Hijack();
  if (!hijacked) {
    // The target is already connected at this point and has to be closed before giving up.
    targetConn->Close();
    co_return co_await http::WriteError(response, "Failed to hijack connection", 500);
  }
  transport::StreamConnPtr httpConn = hijacked->conn;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, CloseWhenDone(request.ctx, httpConn), asio::detached);

  // A dead client shows up as a failure of the copies below.
  co_await httpConn->Write(AsBytes(kEstablished));

  // Bytes the client sent right behind its request head belong to the target, so they go into the
  // tunnel too. Awaiting it keeps the request's context alive; returning earlier would close the
  // client connection mid-transfer.
  co_await transport::Tunnel(httpConn, std::move(hijacked->buffered), targetConn);
}

}  // namespace corvane::httpproxy
