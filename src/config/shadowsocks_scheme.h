#pragma once

#include <string>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

// "ss://...": a Shadowsocks stream dialer reaching the server of the key
// through the dialer built from the previous part.
void registerShadowsocksStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                     BuildFunc<transport::StreamDialer> newSD);

}  // namespace corvane::config
