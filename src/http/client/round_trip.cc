#include "http/client/round_trip.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/await_context.h"
#include "http/client/body.h"
#include "http/client/gzip.h"
#include "http/client/tls.h"
#include "http/http2/body.h"
#include "transport/address/address.h"
#include "transport/conn_watch.h"

namespace corvane::http {

namespace bhttp = boost::beast::http;
namespace urls = boost::urls;

namespace {

// A request body of up to this much is kept as it goes out, so that the
// request can go once more if the server refuses it unread or its connection
// breaks before any answer.
constexpr size_t kReplayableBody = 64 * 1024;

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
  std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    target += '?';
    target += url.encoded_query();
  }
  return target;
}

std::string HostFieldOf(const urls::url& url) {
  std::string host(url.encoded_host_and_port());
  if (!host.empty() && host.back() == ':') host.pop_back();
  return host;
}

bool AsksToClose(const bhttp::fields& header) {
  for (auto token : bhttp::token_list(header[bhttp::field::connection])) {
    if (boost::algorithm::iequals(token, "close")) return true;
  }
  return false;
}

// Safe to send again when a connection broke before any of the answer came:
// the caller says so, or there is nothing to send but the head, or the
// method asks for nothing to change.
bool Idempotent(const ClientRequest& request) {
  if (request.idempotent || !request.body) return true;
  const auto& m = request.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return true;
  return request.header.count("Idempotency-Key") > 0 || request.header.count("X-Idempotency-Key") > 0;
}

// Whether the server answered a PING within `limit`.
Task<Result<bool>> Ping(Http2Session& session, Clock::duration limit) { co_return !(co_await session.Ping(limit)); }

bool WantsGzip(const ClientRequest& request) {
  return request.method != "HEAD" && request.header[bhttp::field::accept_encoding].empty() &&
         request.header[bhttp::field::range].empty();
}

std::function<void()> Closer(const ClientConnPtr& conn) {
  return [weak = std::weak_ptr<ClientConn>(conn)] {
    if (auto conn = weak.lock()) conn->Close();
  };
}

std::function<void()> Canceller(const std::shared_ptr<Http2Stream>& stream) {
  return [weak = std::weak_ptr<Http2Stream>(stream)] {
    if (auto stream = weak.lock()) stream->Cancel();
  };
}

bool Gzipped(const RequestHead& request, const ResponseHead& response, bool body_done) {
  return request.accept_gzip && !body_done &&
         boost::algorithm::iequals(response.header[bhttp::field::content_encoding], "gzip");
}

// The caller's view of a response: its head and `body`, decoded from gzip
// when the client asked for that and got it.
ClientResponse Respond(ResponseHead head, std::shared_ptr<Reader> body, bool gzipped) {
  ClientResponse response{head.status, std::move(head.reason), std::move(head.header), std::move(body)};
  if (gzipped) {
    response.header.erase(bhttp::field::content_encoding);
    response.header.erase(bhttp::field::content_length);
    response.body = std::make_shared<GzipReader>(std::move(response.body));
  }
  return response;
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

RoundTripper::RoundTripper(DialFunc dial, ClientOptions options)
    : dial_(std::move(dial)),
      options_(std::move(options)),
      pool_(std::make_shared<ConnPool>(
          PoolLimits{options_.max_idle_per_host, options_.max_idle_total, options_.idle_timeout})),
      http2_pool_(std::make_shared<Http2Pool>(options_.idle_timeout)) {}

void RoundTripper::CloseIdleConnections() {
  pool_->CloseIdle();
  http2_pool_->CloseIdle();
}

Task<Result<ClientResponse>> RoundTripper::RoundTrip(Context ctx, const ClientRequest& request) {
  auto destination = DestinationOf(request.url);
  if (!destination) co_return Fail(destination.error());
  if (Error err = ctx.Err()) co_return Fail(err);
  auto executor = co_await asio::this_coro::executor;
  RequestHead head{request.method, request.target.empty() ? TargetOf(request.url) : request.target,
                   HostFieldOf(request.url), &request.header, WantsGzip(request)};
  const bool idempotent = Idempotent(request);
  // Kept as it first goes out where another attempt may send it again (over
  // HTTP/2 a refused stream may always go again), and from then on the body
  // every attempt reads.
  std::unique_ptr<RewindableReader> kept_body;
  for (bool again = false;; again = true) {
    auto carrier = co_await Acquire(ctx, executor, *destination, again);
    if (!carrier) co_return Fail(carrier.error());
    if (request.body && !kept_body && (carrier->http2 || idempotent)) {
      kept_body = std::make_unique<RewindableReader>(*request.body, kReplayableBody);
    }
    Reader* body = kept_body ? kept_body.get() : request.body.get();
    Attempt attempt;
    if (carrier->http2) {
      attempt = co_await Http2RoundTrip(ctx, executor, *carrier->http2, head, kept_body.get(), request.content_length,
                                        idempotent);
    } else {
      attempt =
          co_await Http1RoundTrip(ctx, executor, std::move(*carrier), head, request, body, *destination, idempotent);
    }
    attempt.retry = attempt.retry && (!kept_body || kept_body->Rewind());
    if (attempt.response || again || !attempt.retry) co_return std::move(attempt.response);
  }
}

Task<Result<RoundTripper::Carrier>> RoundTripper::Acquire(Context ctx, asio::any_io_executor executor,
                                                          const Destination& destination, bool fresh) {
  const bool http2 = destination.tls && options_.offer_http2;
  while (http2) {
    auto shared = co_await http2_pool_->Take(ctx, destination.key);
    if (!shared) co_return Fail(shared.error());
    if (!*shared) break;
    auto alive = co_await StillAnswers(ctx, **shared);
    if (!alive) co_return Fail(alive.error());
    // One that did not answer has ended and left the pool; one that did may
    // have filled up or been shut down meanwhile.
    if (*alive && (*shared)->HasRoom()) co_return Carrier{nullptr, std::move(*shared)};
  }
  if (!fresh) {
    if (ClientConnPtr idle = pool_->Take(destination.key)) co_return Carrier{std::move(idle), nullptr, true};
  }
  // Other requests to the destination wait for this dial, in case it
  // brings a connection they can share.
  std::optional<Http2Pool::Dialing> dialing;
  if (http2) dialing.emplace(http2_pool_, destination.key);
  auto conn = co_await Connect(ctx, executor, destination);
  if (!conn) co_return Fail(conn.error());
  if (!http2) co_return Carrier{std::move(*conn), nullptr};
  if ((*conn)->NegotiatedProtocol() != "h2") {
    http2_pool_->ChoseHttp1(destination.key);
    co_return Carrier{std::move(*conn), nullptr};
  }
  auto session = Http2Session::Start(executor, (*conn)->ByteStream());
  if (!session) {
    (*conn)->Close();
    co_return Fail(session.error());
  }
  http2_pool_->Add(destination.key, *session);
  co_return Carrier{nullptr, std::move(*session)};
}

Task<Result<bool>> RoundTripper::StillAnswers(Context ctx, Http2Session& session) {
  if (options_.http2_ping_timeout <= Clock::duration::zero()) co_return true;
  if (Clock::now() - session.LastReceived() < options_.http2_ping_after_idle) co_return true;
  co_return co_await RunUnder(ctx, Ping(session, options_.http2_ping_timeout));
}

Task<RoundTripper::Attempt> RoundTripper::Http1RoundTrip(Context ctx, asio::any_io_executor executor, Carrier carrier,
                                                         const RequestHead& head, const ClientRequest& request,
                                                         Reader* body, const Destination& destination,
                                                         bool idempotent) {
  ClientConnPtr conn = std::move(carrier.http1);
  auto watch = std::make_unique<transport::ConnWatch>(executor, ctx, Closer(conn));
  auto response_head = co_await Exchange(*conn, *watch, head, request, body);
  if (response_head) {
    bool gzipped = Gzipped(head, *response_head, conn->BodyDone());
    auto response_body = std::make_shared<ResponseBody>(conn, std::move(watch), pool_, destination.key);
    co_return Attempt{Respond(std::move(*response_head), std::move(response_body), gzipped)};
  }
  Error why = watch->Err();
  conn->Close();
  // The destination may have closed an idle connection just as it was
  // taken; a request it cannot have acted on goes once more, on a new one.
  bool retry = !why && carrier.reused && conn->ReceivedNothing() && idempotent;
  co_return Attempt{Fail(why ? why : response_head.error()), retry};
}

Task<Result<ResponseHead>> RoundTripper::Exchange(ClientConn& conn, transport::ConnWatch& watch,
                                                  const RequestHead& head, const ClientRequest& request, Reader* body) {
  if (Error err = co_await conn.WriteRequest(head, body, request.content_length)) co_return Fail(err);
  if (AsksToClose(request.header)) conn.ForbidReuse();
  watch.LimitPhase(options_.response_header_timeout, ErrResponseHeaderTimeout());
  auto response = co_await conn.ReadResponseHead(head.method == "HEAD");
  watch.EndPhase();
  co_return response;
}

Task<RoundTripper::Attempt> RoundTripper::Http2RoundTrip(Context ctx, asio::any_io_executor executor,
                                                         Http2Session& session, const RequestHead& head,
                                                         RewindableReader* body, std::optional<uint64_t> length,
                                                         bool idempotent) {
  std::optional<uint64_t> declared = body ? length : std::nullopt;
  auto stream = session.Submit(head, body != nullptr, declared);
  if (!stream) co_return Attempt{Fail(stream.error()), Is(stream.error(), ErrStreamRefused())};
  // Cancelling the request or running out of time resets this stream only.
  auto watch = std::make_unique<transport::ConnWatch>(executor, ctx, Canceller(*stream));
  auto response_head = co_await Http2Exchange(**stream, *watch, body, declared);
  if (response_head) {
    bool gzipped = Gzipped(head, *response_head, (*stream)->BodyDone());
    auto response_body = std::make_shared<Http2ResponseBody>(std::move(*stream), std::move(watch));
    co_return Attempt{Respond(std::move(*response_head), std::move(response_body), gzipped)};
  }
  Error why = watch->Err();
  (*stream)->Cancel();
  // A server that says nothing for that long may be behind a dead path:
  // later requests go on another connection.
  if (why.SameAs(ErrResponseHeaderTimeout())) session.Shutdown();
  const bool retry = !why && ((*stream)->Refused() || ((*stream)->Lost() && idempotent));
  co_return Attempt{Fail(why ? why : response_head.error()), retry};
}

Task<Result<ResponseHead>> RoundTripper::Http2Exchange(Http2Stream& stream, transport::ConnWatch& watch, Reader* body,
                                                       std::optional<uint64_t> length) {
  if (body) {
    if (Error err = co_await stream.SendBody(*body, length)) co_return Fail(err);
  }
  watch.LimitPhase(options_.response_header_timeout, ErrResponseHeaderTimeout());
  auto response = co_await stream.ReadHead();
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
  transport::ConnWatch watch(executor, ctx, Closer(conn));
  watch.LimitPhase(options_.tls_handshake_timeout, ErrTLSHandshakeTimeout());
  // The watch closes the connection at the time limit; a certificate check
  // that waits must not outlast it either.
  auto [limited, cancel] = options_.tls_handshake_timeout > Clock::duration::zero()
                               ? WithTimeout(ctx, options_.tls_handshake_timeout)
                               : WithCancel(ctx);
  Error err = co_await conn->Handshake(limited);
  cancel();
  if (err) {
    Error why = watch.Err();
    conn->Close();
    co_return Fail(why ? why : err);
  }
  co_return conn;
}

Result<std::shared_ptr<asio::ssl::context>> RoundTripper::TLSContext() {
  if (!tls_) tls_ = NewClientTLSContext(options_.extra_root_certificates, options_.offer_http2);
  return *tls_;
}

}  // namespace corvane::http
