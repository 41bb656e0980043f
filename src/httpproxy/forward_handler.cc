#include "httpproxy/forward_handler.h"

#include "httpproxy/hop_by_hop.h"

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
  // The incoming length is not carried over: a body is streamed chunked.
  if (request.has_body) outgoing.body = request.body;
  CopyEndToEndFields(request.header, outgoing.header);

  auto answer = co_await client_->Do(request.ctx, std::move(outgoing));
  if (!answer) co_return co_await http::WriteError(response, "Failed to fetch destination", 503);

  CopyEndToEndFields(answer->header, response.Header());
  response.WriteHeader(answer->status);
  CopyResult copied = co_await Copy(response, *answer->body);
  // The status is out already: the body is ended so that the client sees it
  // cut, never as a complete answer, with the text where it fits.
  if (copied.err) co_await response.Cut("Failed write response");
}

}  // namespace corvane::httpproxy
