#pragma once

#include <string>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

// "disorder:N": write N (counting from 0) of each connection of the dialer
// built from the previous part leaves with hop limit 1.
void registerDisorderStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                  BuildFunc<transport::StreamDialer> newSD);

}  // namespace corvane::config
