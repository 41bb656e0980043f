#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.h"
#include "core/io.h"
#include "core/result.h"
#include "transport/connection.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane::http {

struct RequestHead {
  std::string method;
  // Origin form: path and query.
  std::string target;
  std::string host;
  const boost::beast::http::fields* header = nullptr;
  // Asks the destination for gzip, which the round trip then decodes.
  bool accept_gzip = false;
};

struct ResponseHead {
  unsigned status = 0;
  std::string reason;
  boost::beast::http::fields header;
};

// One HTTP/1.1 connection to a destination, plain or TLS, carrying one
// exchange at a time: write a request, read the response head, then its body.
class ClientConn {
 public:
  virtual ~ClientConn() = default;

  virtual asio::any_io_executor GetExecutor() const = 0;

  // TLS only: the client handshake, verifying the certificate for `host`; a
  // check of the certificate that waits gives up when `ctx` ends.
  virtual Task<Error> Handshake(Context ctx) = 0;
  // The protocol the server chose by ALPN in the handshake ("h2",
  // "http/1.1"); empty when it chose none, and for plain connections.
  virtual std::string NegotiatedProtocol() = 0;
  // The bytes beneath HTTP/1.1 (after TLS) as a connection of their own,
  // for a protocol that frames its exchanges itself. It shares this
  // object's stream: no HTTP/1.1 exchange may follow.
  virtual transport::ConnectionPtr ByteStream() = 0;

  // Sends the head, then `body` until EOF: chunked, or exactly `length` bytes
  // when that is known. No body and no length sends no body fields. The head
  // is one write, which waits for the body's first bytes and carries them.
  virtual Task<Error> WriteRequest(const RequestHead& head, Reader* body, std::optional<uint64_t> length) = 0;

  // Reads the response head, passing over interim 1xx answers. A HEAD
  // request's response has no body whatever its fields say.
  virtual Task<Result<ResponseHead>> ReadResponseHead(bool head_request) = 0;
  // True when the exchange under way failed before any byte of the response
  // arrived: in WriteRequest or at the start of ReadResponseHead.
  virtual bool ReceivedNothing() const = 0;

  // Streams the body of the response just read; EOF at its end.
  virtual Task<IoResult> ReadBody(Bytes buffer) = 0;
  // Copies the rest of that body into `destination`. A plain body with a
  // length or running to the close goes to the destination's ReadFrom as a
  // LimitedReader over the connection itself. A body cut short is an error.
  virtual Task<CopyResult> CopyBody(Writer& destination) = 0;
  virtual bool BodyDone() const = 0;
  // Marks the connection unfit for another request (the request said so).
  virtual void ForbidReuse() = 0;
  // The response is complete and both sides keep the connection open.
  virtual bool Reusable() const = 0;

  // While the connection sits idle, a read waits for what the destination
  // sends: when it ends (the destination closed, or sent bytes no request
  // asked for), `on_failure` runs. TakeIdle() keeps that read going as the
  // first read of the next response, so nothing is lost.
  virtual void WatchIdle(std::function<void()> on_failure) = 0;
  virtual void TakeIdle() = 0;

  virtual Error Close() = 0;
};

using ClientConnPtr = std::shared_ptr<ClientConn>;

ClientConnPtr NewPlainClientConn(asio::any_io_executor executor, transport::StreamConnPtr conn);
// `host` names the server for SNI and for the certificate check.
ClientConnPtr NewTLSClientConn(asio::any_io_executor executor, transport::StreamConnPtr conn,
                               std::shared_ptr<asio::ssl::context> tls, std::string host);

}  // namespace corvane::http
