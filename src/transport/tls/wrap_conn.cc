#include "transport/tls/wrap_conn.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "transport/conn_watch.h"

namespace corvane::tls {

namespace {
std::string normalizeHost(const std::string& host) { return boost::algorithm::to_lower_copy(host); }
}  // namespace

Task<Result<std::shared_ptr<streamConn>>> wrapConnWith(ClientContextPtr context, ClientSessionCachePtr sessions,
                                                       Context ctx, transport::StreamConnPtr conn,
                                                       std::string serverName,
                                                       const std::vector<ClientOption>& options) {
  ClientConfig config;
  config.ServerName = serverName;
  config.SessionCache = std::move(sessions);
  const std::string host = normalizeHost(serverName);
  for (const ClientOption& option : options) option(host, config);
  // The name dialled, as written: not the name an option put in the hello.
  CertVerifierPtr verifier = config.CertVerifier;
  if (!verifier) verifier = std::make_shared<StandardCertVerifier>(serverName);

  auto tlsConn = streamConn::New(*context, conn, config);
  if (!tlsConn) co_return Fail(tlsConn.error());
  // The engine's waits are reads and writes of `conn`; closing it is what
  // ends them when the Context does.
  auto executor = co_await asio::this_coro::executor;
  transport::ConnWatch watch(executor, ctx, [conn] { conn->Close(); });
  Error err = co_await (*tlsConn)->Handshake(*verifier);
  watch.Disarm();
  if (Error why = watch.Err()) co_return Fail(why);
  if (err) co_return Fail(err);
  co_return *tlsConn;
}

Task<Result<std::shared_ptr<streamConn>>> WrapConn(Context ctx, transport::StreamConnPtr conn, std::string serverName,
                                                   std::vector<ClientOption> options) {
  static const Result<ClientContextPtr> shared = ClientContext::New();
  if (!shared) co_return Fail(shared.error());
  ClientContextPtr context = *shared;
  ClientSessionCachePtr noSessions;
  co_return co_await wrapConnWith(std::move(context), std::move(noSessions), std::move(ctx), std::move(conn),
                                  std::move(serverName), options);
}

}  // namespace corvane::tls
