#pragma once

#include <memory>
#include <string>

namespace corvane::transport {

// A network address: a network name ("tcp", "udp") and a string form.
class NetAddr {
 public:
  virtual ~NetAddr() = default;
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;
};

using NetAddrPtr = std::shared_ptr<const NetAddr>;

}  // namespace corvane::transport
