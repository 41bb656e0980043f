#include "config/socks5_scheme.h"

#include "transport/adaptors.h"
#include "transport/socks5/client.h"

namespace corvane::config {

void registerSOCKS5StreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                BuildFunc<transport::StreamDialer> newSD) {
  RegisterWrapping<transport::StreamDialer>(
      registry, std::move(typeID), std::move(newSD),
      [](transport::StreamDialerPtr base, const Config& config) -> Result<transport::StreamDialerPtr> {
        // The server's address as written; a missing port shows when dialing.
        std::string server(config.URL.encoded_host_and_port());
        auto client = socks5::NewClient(std::make_shared<transport::StreamDialerEndpoint>(std::move(base), server));
        if (config.URL.has_userinfo()) {
          if (Error err = client->SetCredentials(config.URL.user(), config.URL.password())) return Fail(err);
        }
        return client;
      });
}

}  // namespace corvane::config
