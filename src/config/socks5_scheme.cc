#include "config/socks5_scheme.h"

#include "transport/adaptors.h"
#include "transport/socks5/client.h"

namespace corvane::config {

namespace {
Result<std::shared_ptr<socks5::Client>> newSOCKS5Client(const Context& ctx, const Config& config,
                                                        const BuildFunc<transport::StreamDialer>& newSD) {
  auto base = newSD(ctx, config.BaseConfig);
  if (!base) return Fail(base.error());
  // The server's address as written; a missing port shows when dialing.
  std::string server(config.URL.encoded_host_and_port());
  auto client = socks5::NewClient(std::make_shared<transport::StreamDialerEndpoint>(std::move(*base), server));
  if (config.URL.has_userinfo()) {
    if (Error err = client->SetCredentials(config.URL.user(), config.URL.password())) return Fail(err);
  }
  return client;
}
}  // namespace

void registerSOCKS5StreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                BuildFunc<transport::StreamDialer> newSD) {
  registry.RegisterType(
      std::move(typeID),
      [newSD](const Context& ctx, const ConfigPtr& config) -> Result<InstancePtr<transport::StreamDialer>> {
        auto client = newSOCKS5Client(ctx, *config, newSD);
        if (!client) return Fail(client.error());
        return *client;
      });
}

}  // namespace corvane::config
