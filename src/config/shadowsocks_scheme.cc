#include "config/shadowsocks_scheme.h"

#include "config/shadowsocks_url.h"
#include "transport/adaptors.h"
#include "transport/shadowsocks/salt.h"
#include "transport/shadowsocks/stream_dialer.h"

namespace corvane::config {

void registerShadowsocksStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                     BuildFunc<transport::StreamDialer> newSD) {
  RegisterWrapping<transport::StreamDialer>(
      registry, std::move(typeID), std::move(newSD),
      [](transport::StreamDialerPtr base, const Config& config) -> Result<transport::StreamDialerPtr> {
        auto parsed = parseShadowsocksURL(config.URL);
        if (!parsed) return Fail(parsed.error());
        auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(std::move(base), parsed->serverAddress);
        auto dialer = shadowsocks::NewStreamDialer(std::move(endpoint), parsed->cryptoKey);
        if (!dialer) return Fail(dialer.error());
        if (!parsed->prefix.empty()) (*dialer)->SaltGenerator = shadowsocks::NewPrefixSaltGenerator(parsed->prefix);
        return *dialer;
      });
}

}  // namespace corvane::config
