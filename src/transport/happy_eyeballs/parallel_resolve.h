#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "transport/happy_eyeballs/resolution.h"

namespace corvane::transport {

// One lookup of a host's addresses, for example of one record type.
using ResolveFunc = std::function<Task<Result<std::vector<boost::asio::ip::address>>>(Context ctx, std::string host)>;

// A resolve function for the Happy Eyeballs dialer that runs every lookup at
// once, each in a task of its own with the dial's Context, and queues one
// resolution per lookup as it finishes; the queue ends after the last one.
HappyEyeballsResolveFunc NewParallelHappyEyeballsResolveFunc(std::vector<ResolveFunc> resolveFuncs);

}  // namespace corvane::transport
