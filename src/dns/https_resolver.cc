/*
 * Answers DNS questions by POSTing each one as a binary message to an HTTP server.
 * NewHTTPSResolver builds one client whose dial function is pinned to the resolver's address, then
 * wraps it in a function that runs QueryHTTPS per question. QueryHTTPS encodes the question, sends
 * it, reads a bounded body, and returns the decoded reply only after checkResponse has matched it
 * to the question. Its errors carry the stage that failed: bad request before sending, receive
 * during the exchange, bad response afterwards.
 */
#include "dns/https_resolver.h"

#include <boost/url/parse.hpp>

#include "core/bytes_reader.h"
#include "dns/errors.h"
#include "dns/exchange.h"
#include "http/client/client.h"

namespace corvane::dns {

namespace {

using namespace std::chrono_literals;

// No DNS message is longer: one that travels over a stream must fit its
// 16-bit length prefix.
constexpr size_t kMaxMessageSize = 65535;
constexpr std::string_view kMediaType = "application/dns-message";

http::DialFunc DialResolver(transport::StreamDialerPtr sd, std::string address) {
  // The unnamed last parameter is the address the client asked for; it is dropped in favour of the
  // captured one.
  return [sd = std::move(sd), address = std::move(address)](Context ctx, std::string network,
                                                            std::string) -> Task<Result<transport::StreamConnPtr>> {
    if (!network.starts_with("tcp")) co_return Fail(Errorf("protocol not supported: {}", network));
    // The captured address serves later dials too, so only a copy is moved away.
    std::string dialAddress = address;
    auto conn = co_await sd->DialStream(std::move(ctx), std::move(dialAddress));
    if (!conn) co_return Fail(nestedError(ErrDial(), conn.error()));
    co_return std::move(*conn);
  };
}

// The whole body, refused once it grows past any DNS message.
Task<Result<std::vector<uint8_t>>> ReadBody(Reader& body) {
  std::vector<uint8_t> message;
  std::array<uint8_t, 4096> chunk;
  for (;;) {
    IoResult read = co_await body.Read(chunk);
    // Bytes can arrive together with EOF, so they are appended before the error is looked at.
    message.insert(message.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(read.n));
    // Checked after each chunk, so at most 65535 + 4096 = 69631 bytes are ever held; a body of
    // exactly 65535 passes.
    if (message.size() > kMaxMessageSize) co_return Fail(Errorf("body longer than {} bytes", kMaxMessageSize));
    if (Is(read.err, ErrEOF())) co_return message;
    if (read.err) co_return Fail(read.err);
  }
}

Task<Result<MessagePtr>> QueryHTTPS(std::shared_ptr<http::Client> client, std::string url, Context ctx,
                                    Question question) {
  std::vector<uint8_t> request;
  request.reserve(512);
  // ID 0 is enough because HTTP pairs the reply with its request; checkResponse below must be
  // given the same value.
  if (Error err = appendRequest(0, question, request)) {
    co_return Fail(nestedError(ErrBadRequest(), Errorf("append request failed: {}", err)));
  }
  // The URL is first parsed here, so a malformed one fails each query and not the resolver's
  // construction.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    co_return Fail(nestedError(ErrBadRequest(), Errorf("create HTTP request failed: {}", FromBoost(parsed.error()))));
  }
  http::ClientRequest post;
  post.method = "POST";
  post.url = *parsed;
  post.header.set(boost::beast::http::field::accept, kMediaType);
  post.header.set(boost::beast::http::field::content_type, kMediaType);
  // Must come before the next line, which moves the bytes out of `request`.
  post.content_length = request.size();
  post.body = std::make_shared<BytesReader>(std::move(request));
  // A query changes nothing: one lost with its connection goes again.
  post.idempotent = true;
  auto response = co_await client->Do(std::move(ctx), std::move(post));
  if (!response) co_return Fail(nestedError(ErrReceive(), Errorf("failed to get HTTP response: {}", response.error())));
  if (response->status != 200) {
    co_return Fail(nestedError(ErrReceive(), Errorf("got HTTP status {}", response->status)));
  }
  auto body = co_await ReadBody(*response->body);
  if (!body) co_return Fail(nestedError(ErrReceive(), Errorf("failed to read response: {}", body.error())));
  auto reply = UnpackMessage(*body);
  if (!reply) {
    co_return Fail(nestedError(ErrBadResponse(), Errorf("failed to unpack DNS response: {}", reply.error())));
  }
  // Dereferenced without a check because appendRequest has already parsed this same name.
  const std::vector<uint8_t> name = *WireName(question.Name);
  if (Error mismatch = checkResponse(0, question, name, **reply)) {
    co_return Fail(nestedError(ErrBadResponse(), mismatch));
  }
  co_return std::move(*reply);
}

}  // namespace

ResolverPtr NewHTTPSResolver(transport::StreamDialerPtr sd, std::string resolverAddr, std::string url) {
  http::ClientOptions options;
  options.tls_handshake_timeout = 10s;
  options.response_header_timeout = 20s;
  // Servers of DNS over HTTPS often speak HTTP/2 alone.
  options.offer_http2 = true;
  auto client = std::make_shared<http::Client>(DialResolver(std::move(sd), ensurePort(resolverAddr, "443")), options);
  return std::make_shared<FuncResolver>(
      [client = std::move(client), url = std::move(url)](Context ctx, Question question) {
        // QueryHTTPS takes the client and URL by value, so a running query keeps them alive even
        // if the resolver is released.
        return QueryHTTPS(client, url, std::move(ctx), std::move(question));
      });
}

}  // namespace corvane::dns
