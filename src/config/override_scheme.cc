/*
 * Puts a dialer in front of a base dialer that changes the address before dialing. Options are
 * read once, when the part is built, and become a rewrite function; each later dial runs that
 * function and then hands the new address to the base. Stream and packet dialers share the
 * registration template, and the overloads of DialRewritten pick the matching dial call.
 */
#include "config/override_scheme.h"

#include "config/options.h"
#include "transport/adaptors.h"
#include "transport/address/address.h"

namespace corvane::config {

namespace {

using AddressRewrite = std::function<Result<std::string>(const std::string&)>;

Result<AddressRewrite> newOverrideFromURL(const boost::urls::url& url) {
  std::optional<std::string> host;
  std::optional<std::string> port;
  if (Error err = ParseOptions(Opaque(url), {{"host", &host}, {"port", &port}})) return Fail(err);
  // A missing option and an empty one both end up as "", which below means that half of the
  // address is kept.
  std::string hostOverride = host.value_or("");
  std::string portOverride = port.value_or("");
  return [hostOverride, portOverride](const std::string& address) -> Result<std::string> {
    // With both halves replaced the given address is not looked at, so even one without a port
    // passes.
    if (!hostOverride.empty() && !portOverride.empty()) return transport::JoinHostPort(hostOverride, portOverride);
    auto split = transport::SplitHostPort(address);
    if (!split) return Fail(Errorf("address is not valid host:port: {}", split.error()));
    // With host=h, "a:80" becomes "h:80"; with port=443 it becomes "a:443".
    return transport::JoinHostPort(hostOverride.empty() ? split->host : hostOverride,
                                   portOverride.empty() ? split->port : portOverride);
  };
}

// The arguments are taken by value so that they live in the coroutine's frame; references could
// dangle once the calling lambda has returned.
Task<Result<transport::StreamConnPtr>> DialRewritten(std::shared_ptr<const transport::StreamDialer> base,
                                                     AddressRewrite rewrite, Context ctx, std::string address) {
  auto rewritten = rewrite(address);
  if (!rewritten) co_return Fail(rewritten.error());
  co_return co_await base->DialStream(std::move(ctx), std::move(*rewritten));
}

Task<Result<transport::ConnectionPtr>> DialRewritten(std::shared_ptr<const transport::PacketDialer> base,
                                                     AddressRewrite rewrite, Context ctx, std::string address) {
  auto rewritten = rewrite(address);
  if (!rewritten) co_return Fail(rewritten.error());
  co_return co_await base->DialPacket(std::move(ctx), std::move(*rewritten));
}

template <typename Dialer, typename FuncDialer>
void RegisterOverride(TypeRegistry<Dialer>& registry, std::string typeID, BuildFunc<Dialer> newBase) {
  RegisterWrapping<Dialer>(
      registry, std::move(typeID), std::move(newBase),
      [](InstancePtr<Dialer> base, const Config& config) -> Result<InstancePtr<Dialer>> {
        auto rewrite = newOverrideFromURL(config.URL);
        if (!rewrite) return Fail(rewrite.error());
        // Each call copies the base pointer and the rewrite instead of moving them, so one dialer
        // can serve many dials.
        return std::make_shared<FuncDialer>([base, rewrite = *rewrite](Context ctx, std::string address) {
          return DialRewritten(base, rewrite, std::move(ctx), std::move(address));
        });
      });
}

}  // namespace

void registerOverrideStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                  BuildFunc<transport::StreamDialer> newSD) {
  RegisterOverride<transport::StreamDialer, transport::FuncStreamDialer>(registry, std::move(typeID), std::move(newSD));
}

void registerOverridePacketDialer(TypeRegistry<transport::PacketDialer>& registry, std::string typeID,
                                  BuildFunc<transport::PacketDialer> newPD) {
  RegisterOverride<transport::PacketDialer, transport::FuncPacketDialer>(registry, std::move(typeID), std::move(newPD));
}

}  // namespace corvane::config
