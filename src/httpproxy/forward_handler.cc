#include "httpproxy/forward_handler.h"

#include "httpproxy/hop_by_hop.h"
#include "transport/lookup/this_machine.h"

namespace corvane::httpproxy {

namespace {

Task<Result<transport::StreamConnPtr>> dialContext(transport::StreamDialerPtr dialer, Context ctx, std::string network,
                                                   std::string address) {
  if (!network.starts_with("tcp")) co_return Fail(Errorf("protocol not supported: {}", network));
  co_return co_await dialer->DialStream(std::move(ctx), std::move(address));
}

}  // namespace

forwardHandler NewForwardHandler(transport::StreamDialerPtr dialer) {
  return forwardHandler(std::make_shared<http::Client>([dialer](Context ctx, std::string network, std::string address) {
    return dialContext(dialer, std::move(ctx), std::move(network), std::move(address));
  }));
}

Task<void> forwardHandler::ServeHTTP(http::ResponseWriter& response, http::Request& request) const {
  http::ClientRequest outgoing;
  outgoing.method = request.method;
  outgoing.url = request.url;
  // The destination is asked for exactly what the client asked for, bytes
  // that a strict URL would escape included.
  outgoing.target = request.origin_form;
  // The incoming length is not carried over: a body is streamed chunked.
  if (request.has_body) outgoing.body = request.body;
  CopyEndToEndFields(request.header, outgoing.header);

  auto answer = co_await client_->Do(request.ctx, std::move(outgoing));
  if (!answer) {
    // The client's own body broke off into bytes that are no chunk: whatever
    // went upstream of it, the fault is the client's, and the connection,
    // whose next request would start who knows where, closes.
    if (Is(answer.error(), http::ErrMalformedRequestBody())) {
      response.CloseAfter();
      co_return co_await http::WriteError(response, "Malformed request body", 400);
    }
    if (Is(answer.error(), transport::ErrResolvesToThisMachine())) {
      co_return co_await http::WriteError(
          response, fmt::format("Refused to fetch destination: {}", transport::ErrResolvesToThisMachine()), 403);
    }
    co_return co_await http::WriteError(response, "Failed to fetch destination", 503);
  }

  CopyEndToEndFields(answer->header, response.Header());
  response.WriteHeader(answer->status);
  CopyResult copied = co_await Copy(response, *answer->body);
  // The status is out already: the body is ended so that the client sees it
  // cut, never as a complete answer, with the text where it fits.
  if (copied.err) co_await response.Cut("Failed write response");
}

}  // namespace corvane::httpproxy
