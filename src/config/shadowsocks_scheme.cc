#include "config/shadowsocks_scheme.h"

#include "config/shadowsocks_url.h"
#include "transport/adaptors.h"
#include "transport/shadowsocks/salt.h"
#include "transport/shadowsocks/stream_dialer.h"

namespace corvane::config {

void registerShadowsocksStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                     BuildFunc<transport::StreamDialer> newSD) {
  registry.RegisterType(
      std::move(typeID),
      [newSD](const Context& ctx, const ConfigPtr& config) -> Result<InstancePtr<transport::StreamDialer>> {
        // The base comes first, so a fault in an inner part is the one
        // reported.
        auto base = newSD(ctx, config->BaseConfig);
        if (!base) return Fail(base.error());
        auto parsed = parseShadowsocksURL(config->URL);
        if (!parsed) return Fail(parsed.error());
        auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(std::move(*base), parsed->serverAddress);
        auto dialer = shadowsocks::NewStreamDialer(std::move(endpoint), parsed->cryptoKey);
        if (!dialer) return Fail(dialer.error());
        if (!parsed->prefix.empty()) (*dialer)->SaltGenerator = shadowsocks::NewPrefixSaltGenerator(parsed->prefix);
        return *dialer;
      });
}

}  // namespace corvane::config
