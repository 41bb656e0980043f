/*
 * Sends an address with an IP literal straight to the base dialer and races connection attempts
 * for a host name.
 */
#include "transport/happy_eyeballs/dialer.h"

#include "transport/address/address.h"
#include "transport/direct/tcp.h"
#include "transport/happy_eyeballs/race.h"

namespace corvane::transport {

namespace {

// An IPv4 or IPv6 literal; an IPv6 one may name a zone.
bool isIPLiteral(std::string_view host) {
  size_t percent = host.find('%');
  if (percent == std::string_view::npos) return ParseIP(host).has_value();
  auto ip = ParseIP(host.substr(0, percent));
  // The zone must not be empty: "fe80::1%1" is a literal, but "fe80::1%" is not and goes to the
  // race as a name.
  return ip && ip->is_v6() && percent + 1 < host.size();
}

}  // namespace

HappyEyeballsStreamDialer::HappyEyeballsStreamDialer(StreamDialerPtr dialer, HappyEyeballsResolveFunc resolve)
    : Dialer(dialer ? std::move(dialer) : std::make_shared<TCPDialer>()), Resolve(std::move(resolve)) {}

Task<Result<StreamConnPtr>> HappyEyeballsStreamDialer::DialStream(Context ctx, std::string address) const {
  auto split = SplitHostPort(address);
  // Text that doesn't split into host and port fails here, before any lookup or dial.
  if (!split) co_return Fail(Errorf("failed to parse address: {}", split.error()));
  if (isIPLiteral(split->host)) {
    // The address is passed on whole, so brackets, zone and port reach Dialer as the caller wrote
    // them.
    Task<Result<StreamConnPtr>> direct = Dialer->DialStream(std::move(ctx), std::move(address));
    co_return co_await std::move(direct);
  }
  Task<Result<StreamConnPtr>> raced =
      raceHappyEyeballs(Dialer, Resolve, std::move(ctx), std::move(split->host), std::move(split->port));
  co_return co_await std::move(raced);
}

}  // namespace corvane::transport
