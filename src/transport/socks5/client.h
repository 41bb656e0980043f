#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "transport/dialers.h"
#include "transport/socks5/address.h"

namespace corvane::socks5 {

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdUDPAssociate = 3;

struct credentials {
  std::string username;
  std::string password;
};

// A SOCKS5 client reaching its server through `se`, which may itself run
// over any chain, and its UDP relay through the packet dialer given to
// EnablePacket. Configure it before sharing it; then it is only read.
class Client final : public transport::StreamDialer, public transport::PacketListener {
 public:
  explicit Client(transport::StreamEndpointPtr se) : se_(std::move(se)) {}

  // From now on every request authenticates with these.
  Error SetCredentials(std::string_view username, std::string_view password);

  // Lets ListenPacket reach the server's UDP relay through `pd`.
  void EnablePacket(transport::PacketDialerPtr pd) { pd_ = std::move(pd); }

  // A connection to the server that now tunnels to `address`.
  Task<Result<transport::StreamConnPtr>> DialStream(Context ctx, std::string address) const override;

  // A datagram socket over a new UDP association, which lasts until the
  // socket is closed. The Context bounds the negotiation and the dial of the
  // relay.
  Task<Result<transport::PacketConnectionPtr>> ListenPacket(Context ctx) const override;

  // Opens a connection to the server and negotiates `cmd` for `dstAddr`;
  // returns the connection and the address the server bound. The Context
  // bounds the whole negotiation: when it ends first, the connection is
  // closed and the failing step reports the Context's error.
  Task<Result<std::pair<transport::StreamConnPtr, address>>> connectAndRequest(Context ctx, uint8_t cmd,
                                                                               std::string dstAddr) const;

 private:
  Task<Result<address>> request(Reader& reader, Writer& writer, uint8_t cmd, std::string_view dstAddr) const;

  transport::StreamEndpointPtr se_;
  transport::PacketDialerPtr pd_;
  std::optional<credentials> cred_;
};

std::shared_ptr<Client> NewClient(transport::StreamEndpointPtr se);

}  // namespace corvane::socks5
