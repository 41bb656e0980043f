#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "http/client_conn.h"
#include "http/client_pool.h"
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

// One request, one response: takes a pooled connection or dials a new one,
// writes the request, reads the head and hands the body back as a stream
// (decoding gzip when it asked for it).
class RoundTripper {
 public:
  RoundTripper(DialFunc dial, ClientOptions options);

  Task<Result<ClientResponse>> RoundTrip(Context ctx, const ClientRequest& request);

  ConnPool& Pool() { return *pool_; }

 private:
  Task<Result<ClientConnPtr>> Connect(Context ctx, asio::any_io_executor executor, const Destination& destination);
  Task<Result<ResponseHead>> Exchange(ClientConn& conn, transport::ConnWatch& watch, const RequestHead& head,
                                      const ClientRequest& request);
  // The caller's view of a response whose head has arrived on `conn`.
  ClientResponse Respond(ResponseHead head, const ClientConnPtr& conn, std::unique_ptr<transport::ConnWatch> watch,
                         const Destination& destination, const RequestHead& request);
  Result<std::shared_ptr<asio::ssl::context>> TLSContext();

  DialFunc dial_;
  ClientOptions options_;
  std::shared_ptr<ConnPool> pool_;
  // Made on the first https request, so plain clients load no roots.
  std::optional<Result<std::shared_ptr<asio::ssl::context>>> tls_;
};

}  // namespace corvane::http
