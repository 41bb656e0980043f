/*
 * Puts a SOCKS5 client on top of dialers built from the rest of a config chain. The register
 * functions store builders, and nothing is built until a stored builder runs. The stream builder
 * wraps a single base dialer, while both packet builders share newSOCKS5PacketClient, which needs
 * a stream base and a packet base. An error in any of these steps is returned to the caller of the
 * builder in place of a client.
 */
#include "config/socks5_scheme.h"

#include "transport/adaptors.h"
#include "transport/packet_listener_dialer.h"
#include "transport/socks5/client.h"

namespace corvane::config {

namespace {
// The client of the URL, reaching its server through `base`.
Result<std::shared_ptr<socks5::Client>> newSOCKS5Client(transport::StreamDialerPtr base, const Config& config) {
  // The server's address as written; a missing port shows when dialing.
  std::string server(config.URL.encoded_host_and_port());
  // The endpoint ties the base dialer to the proxy's address, so the client has one fixed place to
  // open its connections to.
  auto client = socks5::NewClient(std::make_shared<transport::StreamDialerEndpoint>(std::move(base), server));
  if (config.URL.has_userinfo()) {
    if (Error err = client->SetCredentials(config.URL.user(), config.URL.password())) return Fail(err);
  }
  return client;
}

// The client with its control connections through the stream dialer and its
// relay datagrams through the packet dialer built from the previous part.
Result<std::shared_ptr<socks5::Client>> newSOCKS5PacketClient(const BuildFunc<transport::StreamDialer>& newSD,
                                                               const BuildFunc<transport::PacketDialer>& newPD,
                                                               const Context& ctx, const Config& config) {
  auto streamBase = newSD(ctx, config.BaseConfig);
  if (!streamBase) return Fail(streamBase.error());
  auto client = newSOCKS5Client(std::move(*streamBase), config);
  if (!client) return Fail(client.error());
  // The packet base comes last, so a failing stream base or refused credentials end the build
  // before it is made.
  auto packetBase = newPD(ctx, config.BaseConfig);
  if (!packetBase) return Fail(packetBase.error());
  (*client)->EnablePacket(std::move(*packetBase));
  return client;
}
}  // namespace

void registerSOCKS5StreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                BuildFunc<transport::StreamDialer> newSD) {
  RegisterWrapping<transport::StreamDialer>(
      registry, std::move(typeID), std::move(newSD),
      [](transport::StreamDialerPtr base, const Config& config) -> Result<transport::StreamDialerPtr> {
        // The lambda's declared return type turns the pointer to the concrete client into a
        // StreamDialerPtr; an error passes through as it is.
        return newSOCKS5Client(std::move(base), config);
      });
}

void registerSOCKS5PacketDialer(TypeRegistry<transport::PacketDialer>& registry, std::string typeID,
                                BuildFunc<transport::StreamDialer> newSD, BuildFunc<transport::PacketDialer> newPD) {
  // The builders are captured by value because the lambda runs after this function has returned.
  // Each run calls them again and makes a new client.
  registry.RegisterType(std::move(typeID),
                        [newSD = std::move(newSD), newPD = std::move(newPD)](
                            const Context& ctx, const ConfigPtr& config) -> Result<transport::PacketDialerPtr> {
                          auto client = newSOCKS5PacketClient(newSD, newPD, ctx, *config);
                          if (!client) return Fail(client.error());
                          // The client is a packet listener, so an adaptor is needed to offer it
                          // as a dialer.
                          return std::make_shared<transport::PacketListenerDialer>(std::move(*client));
                        });
}

void registerSOCKS5PacketListener(TypeRegistry<transport::PacketListener>& registry, std::string typeID,
                                  BuildFunc<transport::StreamDialer> newSD, BuildFunc<transport::PacketDialer> newPD) {
  registry.RegisterType(std::move(typeID),
                        [newSD = std::move(newSD), newPD = std::move(newPD)](
                            const Context& ctx, const ConfigPtr& config) -> Result<transport::PacketListenerPtr> {
                          auto client = newSOCKS5PacketClient(newSD, newPD, ctx, *config);
                          if (!client) return Fail(client.error());
                          // No adaptor is needed here: the client itself is the listener.
                          return *client;
                        });
}

}  // namespace corvane::config
