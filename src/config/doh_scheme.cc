/*
 * Turns a part's options into a resolver that asks over HTTPS, and joins it to a stream dialer.
 * The builder makes the base dialer first, then the resolver over it, then a dialer that holds
 * both, so lookups and the final connections share one base. Each step hands its error up
 * unchanged.
 */
#include "config/doh_scheme.h"

#include "config/options.h"
#include "dns/exchange.h"
#include "dns/https_resolver.h"
#include "dns/stream_dialer.h"
#include "transport/address/address.h"

namespace corvane::config {

Result<dns::ResolverPtr> newDOHResolver(const Config& config, transport::StreamDialerPtr sd) {
  std::optional<std::string> name;
  std::optional<std::string> address;
  if (Error err = ParseOptions(Opaque(config.URL), {{"name", &name}, {"address", &address}})) return Fail(err);
  if (!name || name->empty()) return Fail(Error::New("must set a name"));
  std::string dialAddress = address && !address->empty() ? *address : *name;
  std::string port = "443";
  // A port found in the dial address also goes into the URL: name=a with address=b:8443 dials
  // b:8443 and asks host a on port 8443, while address=b keeps 443 in both.
  if (auto split = transport::SplitHostPort(dialAddress)) {
    port = split->port;
  } else {
    dialAddress = dns::ensurePort(dialAddress, port);
  }
  std::string url = fmt::format("https://{}/dns-query", transport::JoinHostPort(*name, port));
  return dns::NewHTTPSResolver(std::move(sd), std::move(dialAddress), std::move(url));
}

void registerDOHStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                             BuildFunc<transport::StreamDialer> newSD) {
  registry.RegisterType(
      std::move(typeID),
      [newSD = std::move(newSD)](const Context& ctx, const ConfigPtr& config) -> Result<transport::StreamDialerPtr> {
        if (!config) return Fail(Error::New("emtpy doh config"));
        auto sd = newSD(ctx, config->BaseConfig);
        if (!sd) return Fail(sd.error());
        // The pointer is copied here because the stream dialer below still needs it.
        auto resolver = newDOHResolver(*config, *sd);
        if (!resolver) return Fail(resolver.error());
        return dns::NewStreamDialer(std::move(*resolver), std::move(*sd));
      });
}

}  // namespace corvane::config
