// One datagram from a Shadowsocks server through the packet connection's
// ReadFrom. The input is a script the harness seals with a known key, so the
// fuzzer reaches past authentication:
//   byte 0: bit 0 the cipher (AES-256-GCM or ChaCha20-Poly1305), bit 1 send
//           the rest raw instead of sealed
//   byte 1: the caller's buffer size (0 to 255 bytes)
//   the rest: the plaintext (a SOCKS source address and the payload), or the
//           raw datagram
// A read either fails with no bytes and no source, or returns a source
// that is a valid address and the payload that followed it, cut to the
// buffer with "short buffer" when it does not fit.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/memory_conn.h"
#include "transport/address/socks_address.h"
#include "transport/shadowsocks/packet.h"
#include "transport/shadowsocks/packet_listener.h"

using namespace corvane;
using namespace corvane::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const EncryptionKeyPtr keys[] = {*NewEncryptionKey("aes-256-gcm", "fuzz"),
                                          *NewEncryptionKey("chacha20-ietf-poly1305", "fuzz")};
  const EncryptionKeyPtr& key = keys[data[0] & 1];
  const bool raw = data[0] & 2;
  const size_t buffer_size = data[1];
  ConstBytes body(data + 2, size - 2);
  if (body.size() > clientUDPBufferSize) return 0;

  std::string datagram;
  if (raw) {
    datagram.assign(reinterpret_cast<const char*>(body.data()), body.size());
  } else {
    std::vector<uint8_t> sealed(clientUDPBufferSize + 64);
    auto packet = PackSalt(sealed, body, *key, *RandomSaltGenerator());
    if (!packet) return 0;
    datagram.assign(reinterpret_cast<const char*>(packet->data()), packet->size());
  }

  asio::io_context io;
  auto server = std::make_shared<testing::MemoryConn>(io.get_executor(), datagram, datagram.size() + 1);
  packetConn conn(server, key);
  std::vector<uint8_t> buffer(buffer_size);
  fuzz::RunToEnd(io, [&]() -> Task<void> {
    transport::PacketReadResult read = co_await conn.ReadFrom(buffer);
    if (read.from == nullptr) {
      FUZZ_CHECK(read.err);
      FUZZ_CHECK(read.n == 0);
      co_return;
    }
    FUZZ_CHECK(!raw);
    size_t address = transport::SocksAddressLength(body);
    FUZZ_CHECK(address > 0);
    ConstBytes payload = body.subspan(address);
    FUZZ_CHECK(read.n == std::min(payload.size(), buffer.size()));
    FUZZ_CHECK(read.n == 0 || std::memcmp(buffer.data(), payload.data(), read.n) == 0);
    FUZZ_CHECK(read.err.SameAs(ErrShortBuffer()) == (payload.size() > buffer.size()));
    FUZZ_CHECK(!read.err || read.err.SameAs(ErrShortBuffer()));
  }());
  return 0;
}
