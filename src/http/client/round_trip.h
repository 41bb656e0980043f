#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/rewindable_reader.h"
#include "http/client/client.h"
#include "http/client/conn.h"
#include "http/client/pool.h"
#include "http/http2/pool.h"
#include "transport/conn_watch.h"

namespace corvane::http {

// Where a URL's requests go: the dial address and the pool key.
struct Destination {
  bool tls = false;
  // Unbracketed: the name or address TLS checks the certificate for.
  std::string host;
  std::string address;
  std::string key;
};

Result<Destination> DestinationOf(const boost::urls::url& url);

// One request, one response: takes a pooled connection (an HTTP/2 one with
// room for a stream, or an idle HTTP/1.1 one) or dials a new one, sends the
// request, reads the head and hands the body back as a stream (decoding
// gzip when it asked for it).
class RoundTripper {
 public:
  RoundTripper(DialFunc dial, ClientOptions options);

  Task<Result<ClientResponse>> RoundTrip(Context ctx, const ClientRequest& request);

  size_t IdleConnections() const { return pool_->IdleCount() + http2_pool_->IdleCount(); }
  void CloseIdleConnections();

 private:
  // What an attempt goes over: an HTTP/2 connection, or an HTTP/1.1 one
  // (from the pool when `reused`).
  struct Carrier {
    ClientConnPtr http1;
    std::shared_ptr<Http2Session> http2;
    bool reused = false;
  };
  // The outcome of an attempt, and whether the request may go once more.
  struct Attempt {
    Result<ClientResponse> response;
    bool retry = false;
  };

  // A connection for the next attempt; `fresh` passes over idle HTTP/1.1 ones.
  Task<Result<Carrier>> Acquire(Context ctx, asio::any_io_executor executor, const Destination& destination,
                                bool fresh);
  Task<Result<ClientConnPtr>> Connect(Context ctx, asio::any_io_executor executor, const Destination& destination);
  // False when a pooled HTTP/2 connection idle for long did not answer a
  // PING in time, and has ended.
  Task<Result<bool>> StillAnswers(Context ctx, Http2Session& session);
  // `body` is the request's, or what kept it for another attempt.
  Task<Attempt> Http1RoundTrip(Context ctx, asio::any_io_executor executor, Carrier carrier, const RequestHead& head,
                               const ClientRequest& request, Reader* body, const Destination& destination,
                               bool idempotent);
  Task<Result<ResponseHead>> Exchange(ClientConn& conn, transport::ConnWatch& watch, const RequestHead& head,
                                      const ClientRequest& request, Reader* body);
  // `body` is the request's, kept for a second attempt as far as it fits.
  Task<Attempt> Http2RoundTrip(Context ctx, asio::any_io_executor executor, Http2Session& session,
                               const RequestHead& head, RewindableReader* body, std::optional<uint64_t> length,
                               bool idempotent);
  Task<Result<ResponseHead>> Http2Exchange(Http2Stream& stream, transport::ConnWatch& watch, Reader* body,
                                           std::optional<uint64_t> length);
  Result<std::shared_ptr<asio::ssl::context>> TLSContext();

  DialFunc dial_;
  ClientOptions options_;
  std::shared_ptr<ConnPool> pool_;
  std::shared_ptr<Http2Pool> http2_pool_;
  // Made on the first https request, so plain clients load no roots.
  std::optional<Result<std::shared_ptr<asio::ssl::context>>> tls_;
};

}  // namespace corvane::http
