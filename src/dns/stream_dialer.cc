#include "dns/stream_dialer.h"

#include "dns/resolve_ip.h"
#include "transport/happy_eyeballs/dialer.h"
#include "transport/happy_eyeballs/parallel_resolve.h"
#include "transport/lookup/this_machine.h"

namespace corvane::dns {

namespace {

// Holds the resolver for as long as the lookup runs. What the name resolves
// to on this machine must not lead back to it (see DropThisMachine).
Task<Result<std::vector<boost::asio::ip::address>>> LookUp(ResolverPtr resolver, uint16_t type, Context ctx,
                                                           std::string host) {
  auto ips = co_await resolveIP(std::move(ctx), *resolver, type, host);
  if (!ips) co_return ips;
  if (Error refused = transport::DropThisMachine(host, *ips, std::identity())) co_return Fail(refused);
  co_return ips;
}

transport::ResolveFunc LookUpRecords(ResolverPtr resolver, uint16_t type) {
  return [resolver = std::move(resolver), type](Context ctx, std::string host) {
    return LookUp(resolver, type, std::move(ctx), std::move(host));
  };
}

}  // namespace

Result<transport::StreamDialerPtr> NewStreamDialer(ResolverPtr resolver, transport::StreamDialerPtr dialer) {
  if (!resolver) return Fail(Error::New("resolver must not be nil"));
  if (!dialer) return Fail(Error::New("dialer must not be nil"));
  auto resolve = transport::NewParallelHappyEyeballsResolveFunc(
      {LookUpRecords(resolver, kTypeAAAA), LookUpRecords(resolver, kTypeA)});
  return std::make_shared<transport::HappyEyeballsStreamDialer>(std::move(dialer), std::move(resolve));
}

}  // namespace corvane::dns
