/*
 * Builds the client's upgrade request and judges the server's answer to it. parseTarget splits the
 * URL into the strings handshakeRequest needs and the address to dial, and newChallengeKey draws
 * the key. The same key must go to handshakeRequest and then to readHandshakeResponse, because the
 * expected accept value is computed from it. The answer is parsed straight out of the read buffer,
 * so frame bytes that arrive with the head are left there for the frame reader.
 */
#include "transport/websocket/handshake.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/url/parse.hpp>

#include "core/base64.h"

namespace corvane::websocket {

namespace http = boost::beast::http;

namespace {
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kChallengeKeyLen = 16;

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

// A field may appear on several lines and each line may hold a comma-separated list, so both are
// walked. With "keep-alive, Upgrade" the second item matches "upgrade", as case is ignored.
bool hasToken(const http::response_header<>& response, http::field field, std::string_view token) {
  auto [begin, end] = response.equal_range(field);
  for (auto it = begin; it != end; ++it) {
    for (auto item : http::token_list(it->value())) {
      if (boost::beast::iequals(item, token)) return true;
    }
  }
  return false;
}

// A server that agrees to the upgrade answers 101 with the upgrade headers
// and the accept value for our key; it may not pick a subprotocol or an
// extension that was never offered.
Error checkResponse(const http::response_header<>& response, std::string_view challengeKey) {
  // An absent header reads as empty text and so fails its comparison. The accept value is compared
  // exactly, since case matters in base64.
  bool upgraded = response.result_int() == 101 && boost::beast::iequals(response[http::field::upgrade], "websocket") &&
                  hasToken(response, http::field::connection, "upgrade") &&
                  view(response[http::field::sec_websocket_accept]) == acceptKey(challengeKey) &&
                  response.count(http::field::sec_websocket_protocol) == 0 &&
                  response.count(http::field::sec_websocket_extensions) == 0;
  return upgraded ? Error() : ErrBadHandshake();
}
}  // namespace

const Error& ErrBadHandshake() {
  static const Error err = Error::New("websocket: bad handshake");
  return err;
}

Result<handshakeTarget> parseTarget(std::string_view url) {
  // `parsed` only views `url`; the strings stored in the target are copies and may outlive it.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(Errorf("websocket: bad URL: {}", FromBoost(parsed.error())));
  if (parsed->scheme_id() != boost::urls::scheme::ws) {
    return Fail(Errorf("websocket: unsupported URL scheme {:?}", view(parsed->scheme())));
  }
  if (parsed->encoded_host().empty()) return Fail(Error::New("websocket: URL has no host"));
  handshakeTarget target;
  target.host = parsed->encoded_host_and_port();
  // The default port goes into the address alone: for host "h" without a port, `host` stays "h"
  // and `address` becomes "h:80". An IPv6 host keeps its brackets, which sets its colons apart
  // from the port's.
  target.address = fmt::format("{}:{}", view(parsed->encoded_host()), parsed->has_port() ? view(parsed->port()) : "80");
  // A request line can't carry an empty target, so no path with query "x=1" gives "/?x=1". Path
  // and query stay percent-encoded, and a fragment is not sent.
  target.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target.target += fmt::format("?{}", view(parsed->encoded_query()));
  return target;
}

Result<std::string> newChallengeKey() {
  std::array<uint8_t, kChallengeKeyLen> key{};
  // Any result but 1 means the bytes are not random, so no key is returned. On success the 16
  // bytes become 24 base64 characters.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Fail(Error::New("websocket: the random source failed"));
  }
  return base64::EncodeStd(ConstBytes(key));
}

std::string acceptKey(std::string_view challengeKey) {
  // The hash covers the key's base64 text as sent, not the 16 bytes it decodes to.
  std::string joined = std::string(challengeKey) + std::string(kAcceptGUID);
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest.data());
  return base64::EncodeStd(ConstBytes(digest));
}

std::string handshakeRequest(const handshakeTarget& target, std::string_view challengeKey,
                             const http::fields& headers) {
  http::request<http::empty_body> request(http::verb::get, target.target, 11);
  request.set(http::field::host, target.host);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, challengeKey);
  request.set(http::field::sec_websocket_version, "13");
  // insert adds a line where set would replace one, so a name repeated in `headers` keeps all its
  // values.
  for (const auto& field : headers) request.insert(field.name_string(), field.value());

  std::string bytes;
  http::request_serializer<http::empty_body> serializer(request);
  boost::system::error_code ec;
  while (!ec && !serializer.is_done()) {
    // The serializer lends its buffers only for the call, so they are copied at once. consume must
    // be told exactly what was copied: less would repeat bytes, and without it the loop would not
    // end.
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      size_t taken = 0;
      for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      serializer.consume(taken);
    });
  }
  return bytes;
}

Task<Error> readHandshakeResponse(Reader& conn, readBuffer& buffer, std::string_view challengeKey) {
  http::response_parser<http::empty_body> parser;
  while (true) {
    // Bytes already buffered are tried before the connection is read. The parser stops at the end
    // of the head and reports what it used; the unused rest stays buffered and is offered again
    // together with the next bytes.
    if (buffer.Size() != 0) {
      boost::system::error_code ec;
      size_t used = parser.put(asio::buffer(buffer.Data().data(), buffer.Size()), ec);
      buffer.Consume(used);
      if (parser.is_header_done()) co_return checkResponse(parser.get(), challengeKey);
      // need_more only says that the head is still incomplete; other parse errors end the
      // handshake.
      if (ec && ec != http::error::need_more) co_return ErrBadHandshake();
    }
    Bytes space = buffer.Space();
    // A head that fills the whole buffer is far past any sane answer.
    if (space.empty()) co_return ErrBadHandshake();
    IoResult read = co_await conn.Read(space);
    buffer.Commit(read.n);
    // An error that comes with bytes does not stop the loop yet, as those bytes may complete the
    // head. A stream that ends before that is reported as unexpected end of file.
    if (read.err && read.n == 0) co_return read.err.SameAs(ErrEOF()) ? ErrUnexpectedEOF() : read.err;
  }
}

}  // namespace corvane::websocket
