/*
 * Carries one HTTP request to its response over a pooled or newly dialed connection. RoundTrip
 * derives the destination, whose key selects the pooled connection; Exchange then writes the
 * request and reads the head, and Respond hands the connection and its watch over to the body
 * reader. For https, Connect finishes the handshake before the connection is used. Each attempt
 * has its own ConnWatch, whose error is reported in preference to the I/O error.
 */
#include "http/client_round_trip.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "http/client_body.h"
#include "http/client_gzip.h"
#include "http/client_tls.h"
#include "transport/address.h"
#include "transport/conn_watch.h"

namespace corvane::http {

namespace bhttp = boost::beast::http;
namespace urls = boost::urls;

namespace {

const Error& ErrTLSHandshakeTimeout() {
  static const Error err = Error::Wrap("TLS handshake timeout", {ErrTimeout()});
  return err;
}

const Error& ErrResponseHeaderTimeout() {
  static const Error err = Error::Wrap("timeout awaiting response headers", {ErrTimeout()});
  return err;
}

// Origin form: the path (at least "/") and the query; never the fragment.
std::string TargetOf(const urls::url& url) {
  // A URL with no path and the query x=1 yields "/?x=1". An empty query still keeps its question
  // mark, because has_query is true for it.
  std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    target += '?';
    target += url.encoded_query();
  }
  return target;
}

std::string HostFieldOf(const urls::url& url) {
  std::string host(url.encoded_host_and_port());
  // An authority may end in a colon with no port after it: "a.test:" is sent as "a.test".
  if (!host.empty() && host.back() == ':') host.pop_back();
  return host;
}

bool AsksToClose(const bhttp::fields& header) {
  for (auto token : bhttp::token_list(header[bhttp::field::connection])) {
    if (boost::algorithm::iequals(token, "close")) return true;
  }
  return false;
}

// Sent again on a fresh connection when a reused one failed before any
// answer: only requests without a body that are safe to repeat.
bool Replayable(const ClientRequest& request) {
  // The first attempt may have consumed part of a body, so having one rules out a repeat even for
  // GET. A POST without a body qualifies when it carries an idempotency key.
  if (request.body) return false;
  const auto& m = request.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return true;
  return request.header.count("Idempotency-Key") > 0 || request.header.count("X-Idempotency-Key") > 0;
}

bool WantsGzip(const ClientRequest& request) {
  // A caller who set Accept-Encoding gets the body as the server encoded it. With Range, the
  // offsets would count compressed bytes, and a fragment could not be decoded by itself.
  return request.method != "HEAD" && request.header[bhttp::field::accept_encoding].empty() &&
         request.header[bhttp::field::range].empty();
}

std::function<void()> Closer(const ClientConnPtr& conn) {
  // The weak pointer lets a watch hold this callback without keeping the connection alive.
  return [weak = std::weak_ptr<ClientConn>(conn)] {
    if (auto conn = weak.lock()) conn->Close();
  };
}

}  // namespace

Result<Destination> DestinationOf(const urls::url& url) {
  Destination destination;
  if (url.scheme_id() == urls::scheme::https) {
    destination.tls = true;
  } else if (url.scheme_id() != urls::scheme::http) {
    return Fail(Errorf("unsupported protocol scheme {:?}", std::string(url.scheme())));
  }
  destination.host = url.host_address();
  if (destination.host.empty()) return Fail(Error::New("no Host in request URL"));
  std::string port = url.port().empty() ? (destination.tls ? "443" : "80") : std::string(url.port());
  destination.address = transport::JoinHostPort(destination.host, port);
  destination.key =
      fmt::format("{}://{}", destination.tls ? "https" : "http", boost::algorithm::to_lower_copy(destination.address));
  return destination;
}

// The pool limits are read from the member options_, not from the moved-from parameter; this
// relies on options_ being declared before pool_.
RoundTripper::RoundTripper(DialFunc dial, ClientOptions options)
    : dial_(std::move(dial)),
      options_(std::move(options)),
      pool_(std::make_shared<ConnPool>(
          PoolLimits{options_.max_idle_per_host, options_.max_idle_total, options_.idle_timeout})) {}

Task<Result<ClientResponse>> RoundTripper::RoundTrip(Context ctx, const ClientRequest& request) {
  auto destination = DestinationOf(request.url);
  if (!destination) co_return Fail(destination.error());
  if (Error err = ctx.Err()) co_return Fail(err);
  auto executor = co_await asio::this_coro::executor;
  // The head points into the request's own header, so the request must outlive this coroutine.
  RequestHead head{request.method, TargetOf(request.url), HostFieldOf(request.url), &request.header,
                   WantsGzip(request)};

  ClientConnPtr conn = pool_->Take(destination->key);
  bool reused = conn != nullptr;
  // Runs at most twice: a retry needs a reused connection, and the second pass dials a new one.
  for (;;) {
    if (!conn) {
      auto dialed = co_await Connect(ctx, executor, *destination);
      if (!dialed) co_return Fail(dialed.error());
      conn = std::move(*dialed);
    }
    auto watch = std::make_unique<transport::ConnWatch>(executor, ctx, Closer(conn));
    auto response_head = co_await Exchange(*conn, *watch, head, request);
    if (response_head) co_return Respond(std::move(*response_head), conn, std::move(watch), *destination, head);
    Error why = watch->Err();
    conn->Close();
    // The destination may have closed an idle connection just as it was
    // taken; a request it cannot have acted on goes once more, on a new one.
    if (!why && reused && conn->ReceivedNothing() && Replayable(request)) {
      conn = nullptr;
      reused = false;
      continue;
    }
    co_return Fail(why ? why : response_head.error());
  }
}

ClientResponse RoundTripper::Respond(ResponseHead head, const ClientConnPtr& conn,
                                     std::unique_ptr<transport::ConnWatch> watch, const Destination& destination,
                                     const RequestHead& request) {
  // Must be worked out before head.header is moved into the response below. A response without a
  // body has nothing to decode, whatever its Content-Encoding says.
  bool gzipped = request.accept_gzip && !conn->BodyDone() &&
                 boost::algorithm::iequals(head.header[bhttp::field::content_encoding], "gzip");
  ClientResponse response{head.status, std::move(head.reason), std::move(head.header), nullptr};
  response.body = std::make_shared<ResponseBody>(conn, std::move(watch), pool_, destination.key);
  if (gzipped) {
    // Both fields describe the compressed bytes, which no longer match what the caller reads.
    response.header.erase(bhttp::field::content_encoding);
    response.header.erase(bhttp::field::content_length);
    response.body = std::make_shared<GzipReader>(std::move(response.body));
  }
  return response;
}

Task<Result<ResponseHead>> RoundTripper::Exchange(ClientConn& conn, transport::ConnWatch& watch,
                                                  const RequestHead& head, const ClientRequest& request) {
  if (Error err = co_await conn.WriteRequest(head, request.body.get(), request.content_length)) co_return Fail(err);
  if (AsksToClose(request.header)) conn.ForbidReuse();
  // The limit starts after the request is written, so a slow upload does not use up the time
  // allowed for the response head.
  watch.LimitPhase(options_.response_header_timeout, ErrResponseHeaderTimeout());
  // A response to HEAD has no body even when its Content-Length is not zero, so the reader has to
  // know the method.
  auto response = co_await conn.ReadResponseHead(head.method == "HEAD");
  watch.EndPhase();
  co_return response;
}

Task<Result<ClientConnPtr>> RoundTripper::Connect(Context ctx, asio::any_io_executor executor,
                                                  const Destination& destination) {
  auto dialed = co_await dial_(ctx, "tcp", destination.address);
  if (!dialed) co_return Fail(dialed.error());
  if (!*dialed) co_return Fail(Error::New("dial returned no connection"));
  if (!destination.tls) co_return NewPlainClientConn(executor, std::move(*dialed));

  auto tls = TLSContext();
  if (!tls) {
    (*dialed)->Close();
    co_return Fail(tls.error());
  }
  ClientConnPtr conn = NewTLSClientConn(executor, std::move(*dialed), *tls, destination.host);
  // This watch covers the handshake alone; RoundTrip creates another for the exchange. The time
  // spent in dial_ does not count toward the handshake timeout.
  transport::ConnWatch watch(executor, ctx, Closer(conn));
  watch.LimitPhase(options_.tls_handshake_timeout, ErrTLSHandshakeTimeout());
  if (Error err = co_await conn->Handshake()) {
    Error why = watch.Err();
    conn->Close();
    co_return Fail(why ? why : err);
  }
  co_return conn;
}

Result<std::shared_ptr<asio::ssl::context>> RoundTripper::TLSContext() {
  // The whole Result is kept, so a failure to build the context is also returned to every later
  // https request without another try.
  if (!tls_) tls_ = NewClientTLSContext(options_.extra_root_certificates);
  return *tls_;
}

}  // namespace corvane::http
