/*
 * Builds a stream dialer that resolves names by DNS over UDP, turning to TCP when an answer is
 * truncated. The stream and the packet dialer both come from the same previous part and carry the
 * two kinds of query; the stream dialer is also handed, with the resolver, to the dialer that
 * results. The first step to fail ends the build with its error.
 */
#include "config/do53_scheme.h"

#include "config/options.h"
#include "dns/resolvers.h"
#include "dns/stream_dialer.h"
#include "dns/exchange.h"

namespace corvane::config {

namespace {

Task<Result<dns::MessagePtr>> QueryUDPThenTCP(dns::ResolverPtr udp, dns::ResolverPtr tcp, Context ctx,
                                              dns::Question question) {
  // The UDP query gets copies, because the originals may still be needed for the TCP one.
  Context udpCtx = ctx;
  dns::Question udpQuestion = question;
  auto reply = co_await udp->Query(std::move(udpCtx), std::move(udpQuestion));
  // A failed UDP query is returned as it is, without trying TCP; only a truncated reply leads
  // there.
  if (!reply || !(*reply)->Header.Truncated) co_return reply;
  co_return co_await tcp->Query(std::move(ctx), std::move(question));
}

}  // namespace

Result<dns::ResolverPtr> newDO53Resolver(const Config& config, transport::StreamDialerPtr sd,
                                         transport::PacketDialerPtr pd) {
  std::optional<std::string> address;
  if (Error err = ParseOptions(Opaque(config.URL), {{"address", &address}})) return Fail(err);
  if (!address || address->empty()) return Fail(Error::New("must set an address"));
  std::string resolverAddr = dns::ensurePort(*address, "53");
  auto udp = dns::NewUDPResolver(std::move(pd), resolverAddr);
  auto tcp = dns::NewTCPResolver(std::move(sd), resolverAddr);
  // QueryUDPThenTCP takes its parameters by value, so the coroutine holds its own resolver
  // pointers and does not depend on this lambda living on.
  return std::make_shared<dns::FuncResolver>([udp, tcp](Context ctx, dns::Question question) {
    return QueryUDPThenTCP(udp, tcp, std::move(ctx), std::move(question));
  });
}

void registerDO53StreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                              BuildFunc<transport::StreamDialer> newSD, BuildFunc<transport::PacketDialer> newPD) {
  registry.RegisterType(std::move(typeID),
                        [newSD = std::move(newSD), newPD = std::move(newPD)](
                            const Context& ctx, const ConfigPtr& config) -> Result<transport::StreamDialerPtr> {
                          if (!config) return Fail(Error::New("emtpy do53 config"));
                          auto sd = newSD(ctx, config->BaseConfig);
                          if (!sd) return Fail(sd.error());
                          auto pd = newPD(ctx, config->BaseConfig);
                          if (!pd) return Fail(pd.error());
                          // The stream dialer is copied here since it is used again below; the
                          // packet dialer has no later use and is moved.
                          auto resolver = newDO53Resolver(*config, *sd, std::move(*pd));
                          if (!resolver) return Fail(resolver.error());
                          return dns::NewStreamDialer(std::move(*resolver), std::move(*sd));
                        });
}

}  // namespace corvane::config
