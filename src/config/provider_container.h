#pragma once

#include <memory>
#include <string_view>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

using transport::PacketDialer;
using transport::PacketListener;
using transport::StreamDialer;

// The three registries a chain is built through. Builders registered here
// refer to the container's own providers, so it does not move or copy.
class ProviderContainer {
 public:
  ProviderContainer();
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;

  Result<transport::StreamDialerPtr> NewStreamDialer(const Context& ctx, std::string_view config_text) const;
  Result<transport::PacketDialerPtr> NewPacketDialer(const Context& ctx, std::string_view config_text) const;
  Result<transport::PacketListenerPtr> NewPacketListener(const Context& ctx, std::string_view config_text) const;

  ExtensibleProvider<StreamDialer> StreamDialers;
  ExtensibleProvider<PacketDialer> PacketDialers;
  ExtensibleProvider<PacketListener> PacketListeners;
};

using ProviderContainerPtr = std::shared_ptr<ProviderContainer>;

// Direct TCP, UDP and UDP-listen bases; no schemes registered.
ProviderContainerPtr NewProviderContainer();
// Registers every scheme this program knows.
ProviderContainerPtr RegisterDefaultProviders(ProviderContainerPtr container);
ProviderContainerPtr NewDefaultProviders();

}  // namespace corvane::config
