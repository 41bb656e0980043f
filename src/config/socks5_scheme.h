#pragma once

#include <string>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

// "socks5://[user[:password]@]host:port": a SOCKS5 client reaching its server
// through the dialer built from the previous part.
void registerSOCKS5StreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                BuildFunc<transport::StreamDialer> newSD);

}  // namespace corvane::config
