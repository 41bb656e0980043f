#include "dns/resolvers.h"

#include "dns/errors.h"
#include "dns/exchange.h"
#include "dns/watched_conn.h"

namespace corvane::dns {

namespace {

Task<Result<MessagePtr>> QueryUDP(transport::PacketDialerPtr pd, std::string address, Context ctx,
                                  Question question) {
  Context dialCtx = ctx;
  auto dialed = co_await pd->DialPacket(std::move(dialCtx), std::move(address));
  if (!dialed) co_return Fail(nestedError(ErrDial(), dialed.error()));
  auto executor = co_await asio::this_coro::executor;
  watchedConn conn(executor, ctx, std::move(*dialed));
  co_return co_await queryDatagram(conn, question);
}

// A stream resolver: a fresh connection per query from `newConn`.
using NewConnFunc = std::function<Task<Result<transport::StreamConnPtr>>(Context ctx)>;

Task<Result<MessagePtr>> QueryStream(NewConnFunc newConn, Context ctx, Question question) {
  Context dialCtx = ctx;
  auto dialed = co_await newConn(std::move(dialCtx));
  if (!dialed) co_return Fail(nestedError(ErrDial(), dialed.error()));
  auto executor = co_await asio::this_coro::executor;
  watchedConn conn(executor, ctx, std::move(*dialed));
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
  return std::make_shared<streamResolver>(
      [sd = std::move(sd), address = ensurePort(resolverAddr, "53")](Context ctx) {
        return sd->DialStream(std::move(ctx), address);
      });
}

}  // namespace corvane::dns
