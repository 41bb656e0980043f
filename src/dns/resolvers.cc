#include "dns/resolvers.h"

#include "dns/errors.h"
#include "dns/exchange.h"
#include "dns/resending_conn.h"
#include "dns/watched_conn.h"

namespace corvane::dns {

namespace {

using namespace std::chrono_literals;

// A proxied request has no deadline of its own, so a query bounds itself, as
// a stub resolver does: over UDP the query goes again 1 s and 3 s after the
// first copy, and 7 s after it the query has failed; over TCP, which resends
// by itself, the connection and the exchange get 5 s. A deadline of the
// caller's that comes sooner still holds.
const std::vector<Clock::duration> kUDPResends = {1s, 3s};
constexpr Clock::duration kUDPQueryLimit = 7s;
constexpr Clock::duration kTCPQueryLimit = 5s;

Task<Result<MessagePtr>> QueryUDP(transport::PacketDialerPtr pd, std::string address, Context ctx, Question question) {
  Context limited = WithTimeout(ctx, kUDPQueryLimit).first;
  Context dialCtx = limited;
  auto dialed = co_await pd->DialPacket(std::move(dialCtx), std::move(address));
  if (!dialed) co_return Fail(nestedError(ErrDial(), dialed.error()));
  auto executor = co_await asio::this_coro::executor;
  watchedConn conn(executor, limited, std::move(*dialed));
  resendingConn resending(conn, kUDPResends, *limited.Deadline());
  co_return co_await queryDatagram(resending, question);
}

// A stream resolver: a fresh connection per query from `newConn`.
using NewConnFunc = std::function<Task<Result<transport::StreamConnPtr>>(Context ctx)>;

Task<Result<MessagePtr>> QueryStream(NewConnFunc newConn, Context ctx, Question question) {
  Context limited = WithTimeout(ctx, kTCPQueryLimit).first;
  Context dialCtx = limited;
  auto dialed = co_await newConn(std::move(dialCtx));
  if (!dialed) co_return Fail(nestedError(ErrDial(), dialed.error()));
  auto executor = co_await asio::this_coro::executor;
  watchedConn conn(executor, limited, std::move(*dialed));
  co_return co_await queryStream(conn, question);
}

class streamResolver final : public Resolver {
 public:
  explicit streamResolver(NewConnFunc newConn) : NewConn(std::move(newConn)) {}
  Task<Result<MessagePtr>> Query(Context ctx, Question question) const override {
    return QueryStream(NewConn, std::move(ctx), std::move(question));
  }

  const NewConnFunc NewConn;
};

}  // namespace

ResolverPtr NewUDPResolver(transport::PacketDialerPtr pd, std::string resolverAddr) {
  return std::make_shared<FuncResolver>(
      [pd = std::move(pd), address = ensurePort(resolverAddr, "53")](Context ctx, Question question) {
        return QueryUDP(pd, address, std::move(ctx), std::move(question));
      });
}

ResolverPtr NewTCPResolver(transport::StreamDialerPtr sd, std::string resolverAddr) {
  return std::make_shared<streamResolver>([sd = std::move(sd), address = ensurePort(resolverAddr, "53")](Context ctx) {
    return sd->DialStream(std::move(ctx), address);
  });
}

}  // namespace corvane::dns
