#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.h"
#include "core/context.h"
#include "core/io.h"
#include "core/result.h"
#include "transport/connection.h"

namespace corvane::http {

// Opens the byte stream a request travels on. The network is always "tcp";
// the address is "host:port" taken from the URL (80 and 443 by default).
using DialFunc =
    std::function<Task<Result<transport::StreamConnPtr>>(Context ctx, std::string network, std::string address)>;

struct ClientRequest {
  std::string method = "GET";
  boost::urls::url url;
  // Sent as given, except Host (always the URL's), Content-Length,
  // Transfer-Encoding and Trailer, which the client writes itself. No
  // User-Agent is added when the caller gives none.
  boost::beast::http::fields header;
  // Null means no body. A body is streamed once, in chunked transfer coding
  // unless `content_length` declares its exact length.
  std::shared_ptr<Reader> body;
  std::optional<uint64_t> content_length;
  // The request-target to send, in origin form ("/path?query") exactly as
  // given; empty sends the URL's path and query. A redirect does not keep it.
  std::string target;
  // Sending it twice does no harm (a DNS query, say). A request that went
  // out on a connection that broke before any of the response arrived goes
  // once more on another when it is such a request: marked so, or without
  // a body, or a GET, HEAD, OPTIONS or TRACE whose body was small enough to
  // be kept.
  bool idempotent = false;
};

struct ClientResponse {
  unsigned status = 0;
  // As sent over HTTP/1.1; HTTP/2 sends none, so that gets the standard one.
  std::string reason;
  boost::beast::http::fields header;
  // Streams the body and ends with EOF. Reading it to the end hands the
  // connection back for reuse; dropping it earlier closes the connection.
  // Reads stay bound to the request's Context.
  std::shared_ptr<Reader> body;
};

struct ClientOptions {
  // Idle keep-alive connections kept per destination and in all.
  size_t max_idle_per_host = 4;
  size_t max_idle_total = 100;
  // An idle connection unused for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  // Zero means no limit beyond the request's Context.
  std::chrono::steady_clock::duration tls_handshake_timeout{};
  std::chrono::steady_clock::duration response_header_timeout{};
  // PEM certificates trusted for https beside the system's default roots.
  std::string extra_root_certificates;
  // Offers HTTP/2 ("h2") ahead of HTTP/1.1 by ALPN on https connections. A
  // destination whose server picks it gets its requests as streams of one
  // shared connection (more only when the server limits the streams per
  // connection), idle ones closed after `idle_timeout`; a server that picks
  // HTTP/1.1 is spoken to as without this. A request the server turned
  // away unread (GOAWAY, REFUSED_STREAM) is sent once more, on a connection
  // that takes it, when its body is small enough to have been kept. A
  // request that runs out of `response_header_timeout` takes its connection
  // out of use: it takes no more requests and closes once the others end.
  bool offer_http2 = false;
  // An HTTP/2 connection from which nothing has come for
  // `http2_ping_after_idle` is sent a PING before it takes another request,
  // and ends unless the answer comes within `http2_ping_timeout`: a path
  // that died while the connection sat idle costs that, not a request's
  // whole time limit. A zero timeout sends no PING.
  std::chrono::steady_clock::duration http2_ping_after_idle = std::chrono::seconds(5);
  std::chrono::steady_clock::duration http2_ping_timeout = std::chrono::seconds(1);
};

class RoundTripper;

// An HTTP client over connections from a dial function: HTTP/1.1 with
// keep-alive pooling per destination (and HTTP/2 over https, when offered),
// redirects, transparent gzip and https. One Client serves any number of
// concurrent requests on its event loop.
class Client {
 public:
  explicit Client(DialFunc dial, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request`, following up to 10 redirects, and returns the final
  // response once its head has arrived. Everything waits under `ctx`;
  // cancelling it aborts the request and closes its connection.
  Task<Result<ClientResponse>> Do(Context ctx, ClientRequest request);

  // Idle connections currently pooled (HTTP/2 ones without streams too).
  size_t IdleConnections() const;
  void CloseIdleConnections();

 private:
  std::shared_ptr<RoundTripper> round_tripper_;
};

}  // namespace corvane::http
