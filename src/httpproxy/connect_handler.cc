#include "httpproxy/connect_handler.h"

#include "core/await_context.h"
#include "core/multi_reader.h"
#include "httpproxy/sanitize_error_dialer.h"
#include "transport/address/address.h"

namespace corvane::httpproxy {

namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

ConstBytes AsBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Closes the client connection once the request is over.
Task<void> CloseWhenDone(Context ctx, transport::StreamConnPtr client) {
  co_await WaitDone(ctx);
  client->Close();
}

// Client to target. A client that ends its side cleanly half-closes the
// target, which may still answer; one that fails (reset, vanished) takes the
// whole tunnel down, so a silent target cannot hold it open forever.
Task<void> CopyClientToTarget(std::shared_ptr<Reader> client, transport::StreamConnPtr target) {
  CopyResult copied;
  if (auto* reader_from = dynamic_cast<ReaderFrom*>(target.get())) {
    copied = co_await reader_from->ReadFrom(*client);
  } else {
    copied = co_await Copy(*target, *client);
  }
  if (copied.err) {
    target->Close();
  } else {
    co_await target->CloseWrite();
  }
}

}  // namespace

connectHandler::connectHandler(transport::StreamDialerPtr dialer)
    : dialer_(std::make_shared<sanitizeErrorDialer>(std::move(dialer))), providers_(config::NewDefaultProviders()) {
  providers_->StreamDialers.BaseInstance = dialer_;
}

Task<void> connectHandler::ServeHTTP(http::ResponseWriter& response, http::Request& request) const {
  auto split = transport::SplitHostPort(request.host);
  if (!split)
    co_return co_await http::WriteError(response,
                                        fmt::format("Authority \"{}\" is not a valid host:port", request.host), 400);
  if (split->port.empty()) co_return co_await http::WriteError(response, "Port number must be specified", 400);

  auto transport_field = request.header.find("Transport");
  std::string transportConfig = transport_field == request.header.end() ? "" : std::string(transport_field->value());
  auto dialer = providers_->NewStreamDialer(request.ctx, transportConfig);
  if (!dialer) {
    co_return co_await http::WriteError(response, fmt::format("Invalid config in Transport header: {}", dialer.error()),
                                        400);
  }
  auto target = co_await (*dialer)->DialStream(request.ctx, request.host);
  if (!target) {
    co_return co_await http::WriteError(response,
                                        fmt::format("Failed to connect to {}: {}", request.host, target.error()), 503);
  }
  transport::StreamConnPtr targetConn = *target;

  auto hijacked = co_await response.Hijack();
  if (!hijacked) {
    targetConn->Close();
    co_return co_await http::WriteError(response, "Failed to hijack connection", 500);
  }
  transport::StreamConnPtr httpConn = hijacked->conn;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, CloseWhenDone(request.ctx, httpConn), asio::detached);

  // A dead client shows up as a failure of the copies below.
  co_await httpConn->Write(AsBytes(kEstablished));

  auto client_reader = std::make_shared<PrefixedReader>(std::move(hijacked->buffered), httpConn);
  asio::co_spawn(executor, CopyClientToTarget(client_reader, targetConn), asio::detached);
  co_await Copy(*httpConn, *targetConn);
  targetConn->Close();
}

}  // namespace corvane::httpproxy
