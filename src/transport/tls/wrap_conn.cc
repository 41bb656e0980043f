#include "transport/tls/wrap_conn.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "transport/conn_watch.h"

namespace corvane::tls {

namespace {
std::string normalizeHost(const std::string& host) { return boost::algorithm::to_lower_copy(host); }

// Sessions are kept apart by the server name sent, the address dialled and
// the name checked: a session offered to another destination would tell the
// server there (or whoever sees both) that the two connections are one
// client's.
std::string SessionKey(const ClientConfig& config, const std::string& dialledAddress, const CertVerifier& verifier) {
  const auto* standard = dynamic_cast<const StandardCertVerifier*>(&verifier);
  std::string key = config.ServerName;
  key += '\0';
  key += dialledAddress;
  key += '\0';
  if (standard != nullptr) key += standard->CertificateName;
  return key;
}
}  // namespace

Task<Result<std::shared_ptr<streamConn>>> wrapConnWith(ClientContextPtr context, ClientSessionCachePtr sessions,
                                                       std::string dialledAddress, Context ctx,
                                                       transport::StreamConnPtr conn, std::string serverName,
                                                       const std::vector<ClientOption>& options) {
  ClientConfig config;
  config.ServerName = serverName;
  config.SessionCache = std::move(sessions);
  const std::string host = normalizeHost(serverName);
  for (const ClientOption& option : options) option(host, config);
  // The name dialled, as written: not the name an option put in the hello.
  if (!config.CertVerifier) config.CertVerifier = std::make_shared<StandardCertVerifier>(serverName);

  auto tlsConn = streamConn::New(*context, conn, config, SessionKey(config, dialledAddress, *config.CertVerifier));
  if (!tlsConn) co_return Fail(tlsConn.error());
  // The engine's waits are reads and writes of `conn`; closing it is what
  // ends them when the Context does.
  auto executor = co_await asio::this_coro::executor;
  transport::ConnWatch watch(executor, ctx, [conn] { conn->Close(); });
  Error err = co_await (*tlsConn)->Handshake(ctx);
  watch.Disarm();
  if (Error why = watch.Err()) co_return Fail(why);
  if (err) co_return Fail(err);
  co_return *tlsConn;
}

Task<Result<std::shared_ptr<streamConn>>> WrapConn(Context ctx, transport::StreamConnPtr conn, std::string serverName,
                                                   std::vector<ClientOption> options) {
  const Result<ClientContextPtr>& shared = ClientContext::Shared();
  if (!shared) co_return Fail(shared.error());
  ClientContextPtr context = *shared;
  ClientSessionCachePtr noSessions;
  std::string noAddress;
  co_return co_await wrapConnWith(std::move(context), std::move(noSessions), std::move(noAddress), std::move(ctx),
                                  std::move(conn), std::move(serverName), options);
}

}  // namespace corvane::tls
