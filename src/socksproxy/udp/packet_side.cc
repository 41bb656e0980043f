#include "socksproxy/udp/packet_side.h"

namespace corvane::socksproxy {

PacketSidePtr NewPacketSide(const config::ProviderContainer& providers, const Context& ctx,
                            std::string_view config_text, size_t max_targets) {
  // A listener carries every target of an association through one socket.
  if (auto listener = providers.NewPacketListener(ctx, config_text)) return NewListenerPacketSide(*listener);
  if (auto dialer = providers.NewPacketDialer(ctx, config_text)) return NewDialerPacketSide(*dialer, max_targets);
  return nullptr;
}

}  // namespace corvane::socksproxy
