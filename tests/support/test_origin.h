#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane::testing {

// A small HTTP/1.1 origin server on 127.0.0.1 and an ephemeral port, served
// by coroutines on the test's io_context. Routes:
//   /status/N          answers status N ("status N\n" as the body where allowed)
//   /redirect/N        302 to /redirect/N-1; /redirect/0 answers 200 "done"
//   /redirect-to?url=U&status=S   answers S (default 302) with Location U
//   /echo              the method and target, the header fields as received
//                      ("Name: value" lines), an empty line, then the body;
//                      with any query, one a strict URL parser refuses too
//   /gzip              GzipText(), gzip-encoded when Accept-Encoding has "gzip"
//   /bytes/N           Pattern(N); with ?chunked=1 in chunked transfer coding
//   /close             200 "closing" with "Connection: close", then closes
//   /stall             never answers; waits for the client to go away
//   /stall-body        a head promising 1000 bytes and only the first 10 of
//                      Pattern(1000), then waits for the client to go away
//   /cut/N             a head promising Pattern(N) with a Content-Length (in
//                      chunked coding with ?chunked=1), the first half of
//                      it, then the connection closed
//   /page              Options.page as an HTML page (404 when it is empty)
// Anything else answers 404. Every request is counted and remembered.
class TestOrigin {
 public:
  struct Options {
    // Serves https with this context (certificate and key loaded) when set.
    std::shared_ptr<boost::asio::ssl::context> tls;
    // Answers this many requests per connection, then reads the next one and
    // closes the connection unanswered: what a client sees when a server
    // closes an idle connection just as a request goes out. 0: no limit.
    size_t requests_per_connection = 0;
    // Serves only connections from this address (e.g. "127.0.0.7") and
    // closes any other unread and uncounted. Empty: serves everyone.
    std::string allowed_peer;
    // The HTML that /page answers with.
    std::string page;
    // The IPv4 address it listens on, in the network namespace of the
    // thread that constructs the origin.
    std::string listen_ip = "127.0.0.1";
  };

  explicit TestOrigin(asio::io_context& io);
  TestOrigin(asio::io_context& io, Options options);
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  uint16_t Port() const;
  // "127.0.0.1:port" (the listen address).
  std::string Address() const;
  // "http://127.0.0.1:port" (https when serving TLS, the listen address)
  // followed by `path`.
  std::string URL(std::string_view path) const;

  size_t Connections() const;
  size_t ClosedConnections() const;
  size_t Requests() const;
  const std::string& LastMethod() const;
  const std::string& LastTarget() const;
  // Every request's target, in the order they arrived.
  const std::vector<std::string>& Targets() const;
  const boost::beast::http::fields& LastHeader() const;
  const std::string& LastBody() const;

  // Complete once that many requests have arrived / connections have ended.
  Task<void> WaitForRequests(size_t count);
  Task<void> WaitForClosedConnections(size_t count);

  // Closes the server side of every connection waiting for its next request.
  void CloseIdleConnections();

  // "abcdefghijklmnopqrstuvwxyz" repeated to `size` bytes.
  static std::string Pattern(size_t size);
  static const std::string& GzipText();

  // The server's shared state, opaque outside its own file.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The gzip encoding of `data` (one member).
std::string Gzip(std::string_view data);

}  // namespace corvane::testing
