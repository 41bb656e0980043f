#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "transport/direct/tcp.h"
#include "transport/disorder/hop_limit.h"

namespace corvane::disorder {

// Socket options of one TCP connection.
class TCPOptions {
 public:
  virtual ~TCPOptions() = default;
  virtual Result<int> HopLimit() = 0;
  virtual Error SetHopLimit(int hopLimit) = 0;
};

using TCPOptionsPtr = std::shared_ptr<TCPOptions>;

// Reads and sets the hop limit of one socket for the IP version chosen when
// it was made.
struct hopLimitOption {
  std::function<Result<int>()> hopLimit;
  std::function<Error(int)> setHopLimit;
};

class tcpOptions final : public TCPOptions {
 public:
  explicit tcpOptions(hopLimitOption option) : option_(std::move(option)) {}
  Result<int> HopLimit() override { return option_.hopLimit(); }
  Error SetHopLimit(int hopLimit) override { return option_.setHopLimit(hopLimit); }

 private:
  hopLimitOption option_;
};

// The IP version of a local address text such as "127.0.0.1:80" or
// "[::1]:80": the splitter's error when it is not host and port, "address is
// not IPv4 or IPv6 (%v)" when the host is no IP literal.
Result<IPVersion> localIPVersion(std::string_view localAddress);

// The hop-limit option of `conn`, chosen once by its local address.
Result<hopLimitOption> newHopLimit(const std::shared_ptr<transport::TCPConn>& conn);

Result<TCPOptionsPtr> NewTCPOptions(const std::shared_ptr<transport::TCPConn>& conn);

}  // namespace corvane::disorder
