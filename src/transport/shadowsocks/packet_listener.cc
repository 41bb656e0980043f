/*
 * Carries addressed datagrams over one connected channel per socket. WriteTo puts the encoded
 * target in front of the payload, seals both with PackSalt and writes the result; ReadFrom
 * reverses this with Unpack and splits the source address off the plaintext. Both work in buffers
 * from one shared pool and keep address conversions in per-socket caches, one per direction.
 * NewPacketListener rejects null arguments, and ListenPacket connects the endpoint anew for each
 * socket.
 */
#include "transport/shadowsocks/packet_listener.h"

#include <algorithm>
#include <cstring>

#include "transport/address/address.h"
#include "transport/address/socks_address.h"
#include "transport/shadowsocks/packet.h"
#include "util/slicepool.h"

namespace corvane::shadowsocks {

namespace {
slicepool::Pool& udpPool() {
  static slicepool::Pool pool(clientUDPBufferSize);
  return pool;
}
}  // namespace

Task<IoResult> packetConn::WriteTo(ConstBytes datagram, transport::NetAddrPtr to) {
  ConstBytes address = destinations_.Find(to);
  transport::SocksAddressBytes encoded;
  if (address.empty()) {
    // A null `to` takes the same failure path as an address that cannot be encoded.
    auto size = to ? transport::PutSocksAddress(encoded, to->String()) : Fail(Error());
    if (!size) co_return IoResult{0, Error::New("failed to parse target address")};
    address = ConstBytes(encoded).first(*size);
    destinations_.Remember(to, address);
  }
  slicepool::LazySlice slice(udpPool());
  Bytes buffer = slice.Acquire();
  const size_t saltSize = key_->SaltSize();
  // Assembled where it will be sealed in place; what does not fit is left
  // for PackSalt to refuse as a short buffer.
  const size_t plaintextSize = address.size() + datagram.size();
  std::vector<uint8_t> elsewhere;
  Bytes plaintext;
  // The tag is not counted here, so a plaintext that fits may still be refused by PackSalt. With a
  // 32-byte salt, a 7-byte address and a 16-byte tag, the largest datagram that goes out is 16384
  // - 55 = 16329 bytes.
  if (saltSize + plaintextSize <= buffer.size()) {
    plaintext = buffer.subspan(saltSize, plaintextSize);
  } else {
    elsewhere.resize(plaintextSize);
    plaintext = Bytes(elsewhere);
  }
  std::memcpy(plaintext.data(), address.data(), address.size());
  if (!datagram.empty()) std::memcpy(plaintext.data() + address.size(), datagram.data(), datagram.size());
  auto packet = PackSalt(buffer, plaintext, sealing_, salts_);
  if (!packet) co_return IoResult{0, packet.error()};
  IoResult written = co_await Conn->Write(*packet);
  // Counts the caller's payload only, without salt, address and tag.
  co_return IoResult{datagram.size(), written.err};
}

Task<transport::PacketReadResult> packetConn::ReadFrom(Bytes buffer) {
  slicepool::LazySlice slice(udpPool());
  Bytes received = slice.Acquire();
  IoResult read = co_await Conn->Read(received);
  if (read.err) co_return transport::PacketReadResult{0, nullptr, read.err};
  // Opened in place, so the address and payload views below point into the pooled buffer and must
  // be used before it goes back.
  auto plaintext = Unpack(std::nullopt, received.first(read.n), opening_);
  if (!plaintext) co_return transport::PacketReadResult{0, nullptr, plaintext.error()};
  size_t addressSize = transport::SocksAddressLength(*plaintext);
  if (addressSize == 0) co_return transport::PacketReadResult{0, nullptr, Error::New("failed to read source address")};
  auto source = sourceOf(plaintext->first(addressSize));
  if (!source) co_return transport::PacketReadResult{0, nullptr, source.error()};
  ConstBytes payload = plaintext->subspan(addressSize);
  size_t n = std::min(payload.size(), buffer.size());
  if (n > 0) std::memcpy(buffer.data(), payload.data(), n);
  // A payload larger than `buffer` is cut: 1500 bytes into 1000 give n = 1000, the source and a
  // short buffer error.
  if (n < payload.size()) co_return transport::PacketReadResult{n, *source, ErrShortBuffer()};
  co_return transport::PacketReadResult{n, *source, {}};
}

// A run of datagrams from one sender decodes its address once.
Result<transport::NetAddrPtr> packetConn::sourceOf(ConstBytes encoded) {
  if (transport::NetAddrPtr known = sources_.Find(encoded)) return known;
  auto text = transport::SocksAddressString(encoded);
  if (!text) return Fail(Error::New("failed to read source address"));
  auto source = transport::MakeNetAddr("udp", *text);
  if (!source) return Fail(Errorf("failed to convert incoming address: {}", source.error()));
  // Reached only after both conversions succeed, so a failed address is never cached.
  sources_.Remember(encoded, *source);
  return source;
}

Task<Result<transport::PacketConnectionPtr>> packetListener::ListenPacket(Context ctx) const {
  auto conn = co_await endpoint_->ConnectPacket(std::move(ctx));
  if (!conn) co_return Fail(Errorf("could not connect to endpoint: {}", conn.error()));
  co_return std::make_shared<packetConn>(std::move(*conn), key_);
}

Result<std::shared_ptr<packetListener>> NewPacketListener(transport::PacketEndpointPtr endpoint, EncryptionKeyPtr key) {
  if (!endpoint) return Fail(Error::New("argument endpoint must not be nil"));
  if (!key) return Fail(Error::New("argument key must not be nil"));
  return std::make_shared<packetListener>(std::move(endpoint), std::move(key));
}

}  // namespace corvane::shadowsocks
