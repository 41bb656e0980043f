#pragma once

#include <string>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

// "override:host=H&port=P": dials the base with the destination's host
// and/or port replaced.
void registerOverrideStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                  BuildFunc<transport::StreamDialer> newSD);
void registerOverridePacketDialer(TypeRegistry<transport::PacketDialer>& registry, std::string typeID,
                                  BuildFunc<transport::PacketDialer> newPD);

}  // namespace corvane::config
