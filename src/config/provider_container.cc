/*
 * Joins config text to the builders that make dialers and listeners. A request parses its text and
 * passes the result to one of three providers, which looks up the part's scheme and calls its
 * builder. A wrapping builder first builds the previous part through a provider, so a chain is
 * built from the inside out. A scheme must be registered before a request that names it.
 */
#include "config/provider_container.h"

#include "config/disorder_scheme.h"
#include "config/do53_scheme.h"
#include "config/doh_scheme.h"
#include "config/override_scheme.h"
#include "config/shadowsocks_scheme.h"
#include "config/socks5_scheme.h"
#include "config/split_scheme.h"
#include "config/tls_scheme.h"
#include "config/tlsfrag_scheme.h"
#include "config/websocket_scheme.h"
#include "transport/direct/tcp.h"
#include "transport/direct/udp.h"

namespace corvane::config {

// These bases are what a chain ends in: a provider returns its own when asked to build an absent
// config.
ProviderContainer::ProviderContainer()
    : StreamDialers(std::make_shared<transport::TCPDialer>()),
      PacketDialers(std::make_shared<transport::UDPDialer>()),
      PacketListeners(std::make_shared<transport::UDPListener>()) {}

namespace {
template <typename T>
Result<InstancePtr<T>> Build(const ExtensibleProvider<T>& provider, const Context& ctx, std::string_view text) {
  auto config = ParseConfig(text);
  if (!config) return Fail(config.error());
  return provider.NewInstance(ctx, *config);
}
}  // namespace

Result<transport::StreamDialerPtr> ProviderContainer::NewStreamDialer(const Context& ctx,
                                                                      std::string_view config_text) const {
  return Build(StreamDialers, ctx, config_text);
}

Result<transport::PacketDialerPtr> ProviderContainer::NewPacketDialer(const Context& ctx,
                                                                      std::string_view config_text) const {
  return Build(PacketDialers, ctx, config_text);
}

Result<transport::PacketListenerPtr> ProviderContainer::NewPacketListener(const Context& ctx,
                                                                          std::string_view config_text) const {
  return Build(PacketListeners, ctx, config_text);
}

ProviderContainerPtr NewProviderContainer() { return std::make_shared<ProviderContainer>(); }

// The builder functions hold plain pointers to the container's providers, not a share in the
// container, so the container must outlive them; a shared pointer stored there would make it own
// itself. Since names are looked up at build time, the order of these calls does not matter. A
// name counts per registry: "split" is entered for streams only, so as a packet dialer it fails as
// not registered.
ProviderContainerPtr RegisterDefaultProviders(ProviderContainerPtr container) {
  auto newSD = container->StreamDialers.NewInstanceFunc();
  auto newPD = container->PacketDialers.NewInstanceFunc();
  registerOverrideStreamDialer(container->StreamDialers, "override", newSD);
  registerOverridePacketDialer(container->PacketDialers, "override", newPD);
  registerSplitStreamDialer(container->StreamDialers, "split", newSD);
  registerShadowsocksStreamDialer(container->StreamDialers, "ss", newSD);
  registerShadowsocksPacketDialer(container->PacketDialers, "ss", newPD);
  // The listener is based on a packet dialer, not on another listener.
  registerShadowsocksPacketListener(container->PacketListeners, "ss", newPD);
  registerSOCKS5StreamDialer(container->StreamDialers, "socks5", newSD);
  registerSOCKS5PacketDialer(container->PacketDialers, "socks5", newSD, newPD);
  registerSOCKS5PacketListener(container->PacketListeners, "socks5", newSD, newPD);
  registerDisorderStreamDialer(container->StreamDialers, "disorder", newSD);
  registerTLSFragStreamDialer(container->StreamDialers, "tlsfrag", newSD);
  registerTLSStreamDialer(container->StreamDialers, "tls", newSD);
  registerWebsocketStreamDialer(container->StreamDialers, "ws", newSD);
  // Gets the stream builder alone, so the previous part can be built here as a stream dialer but
  // not as a packet one.
  registerWebsocketPacketDialer(container->PacketDialers, "ws", newSD);
  registerDO53StreamDialer(container->StreamDialers, "do53", newSD, newPD);
  registerDOHStreamDialer(container->StreamDialers, "doh", newSD);
  return container;
}

ProviderContainerPtr NewDefaultProviders() { return RegisterDefaultProviders(NewProviderContainer()); }

}  // namespace corvane::config
