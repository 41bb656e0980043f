/*
 * Builds Shadowsocks dialers and listeners from an access key. Each builder makes the base dialer
 * first, then parses the key, ties the base to the server address in it and lays the encryption on
 * top. The packet dialer and the packet listener share newPacketListener; the dialer wraps its
 * result once more.
 */
#include "config/shadowsocks_scheme.h"

#include "config/shadowsocks_url.h"
#include "transport/adaptors.h"
#include "transport/packet_listener_dialer.h"
#include "transport/shadowsocks/packet_listener.h"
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
        // Without a prefix the generator that the new dialer came with stays in place. This must
        // happen before the return, which hands the dialer on as a pointer to const.
        if (!parsed->prefix.empty()) (*dialer)->SaltGenerator = shadowsocks::NewPrefixSaltGenerator(parsed->prefix);
        return *dialer;
      });
}

namespace {
// The listener over a channel to the key's server through `base`.
Result<std::shared_ptr<shadowsocks::packetListener>> newPacketListener(transport::PacketDialerPtr base,
                                                                       const Config& config) {
  // The prefix goes unused here but is still parsed, so a character above 255 in it makes the
  // SIP002 reading of the key fail for packets too.
  auto parsed = parseShadowsocksURL(config.URL);
  if (!parsed) return Fail(parsed.error());
  auto endpoint = std::make_shared<transport::PacketDialerEndpoint>(std::move(base), parsed->serverAddress);
  return shadowsocks::NewPacketListener(std::move(endpoint), parsed->cryptoKey);
}
}  // namespace

void registerShadowsocksPacketDialer(TypeRegistry<transport::PacketDialer>& registry, std::string typeID,
                                     BuildFunc<transport::PacketDialer> newPD) {
  RegisterWrapping<transport::PacketDialer>(
      registry, std::move(typeID), std::move(newPD),
      [](transport::PacketDialerPtr base, const Config& config) -> Result<transport::PacketDialerPtr> {
        auto listener = newPacketListener(std::move(base), config);
        if (!listener) return Fail(listener.error());
        return std::make_shared<transport::PacketListenerDialer>(std::move(*listener));
      });
}

void registerShadowsocksPacketListener(TypeRegistry<transport::PacketListener>& registry, std::string typeID,
                                       BuildFunc<transport::PacketDialer> newPD) {
  // RegisterWrapping needs a base and a result of one type; here a packet dialer becomes a packet
  // listener, so the same order, base before key, is written out by hand.
  registry.RegisterType(
      std::move(typeID),
      [newPD = std::move(newPD)](const Context& ctx, const ConfigPtr& config) -> Result<transport::PacketListenerPtr> {
        auto base = newPD(ctx, config->BaseConfig);
        if (!base) return Fail(base.error());
        auto listener = newPacketListener(std::move(*base), *config);
        if (!listener) return Fail(listener.error());
        // Converts the pointer to the concrete listener into one to the interface.
        return *listener;
      });
}

}  // namespace corvane::config
