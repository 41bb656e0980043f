/*
 * Carries datagrams over a SOCKS5 UDP association by adding the request header on sending and
 * checking and removing it on receiving. The packetConn and a detached watchControl coroutine
 * share one association state: the watcher reads the control connection, and when the server ends
 * it, records the reason in `ended` and closes the relay. Reads and writes check `ended` before
 * they start and again when the relay fails, so callers see the reason and not the bare relay
 * error. Both directions cache address encodings.
 */
#include "transport/socks5/packet_conn.h"

#include <array>
#include <cstring>
#include <vector>

#include "transport/address/address.h"
#include "transport/socks5/address.h"
#include "util/slicepool.h"

namespace corvane::socks5 {

namespace {
// Reserved bytes and fragment number.
constexpr size_t kHeaderPrefixSize = 3;
// The prefix and the shortest address, an IPv4 one.
constexpr size_t kMinHeaderSize = kHeaderPrefixSize + 1 + 4 + 2;

// One pool for all packet connections, built on first use.
slicepool::Pool& udpPool() {
  static slicepool::Pool pool = slicepool::MakePool(clientUDPBufferSize);
  return pool;
}
}  // namespace

// Owned jointly by the packetConn and the watcher, so it stays valid for whichever finishes last.
struct packetConn::association {
  transport::ConnectionPtr relay;
  transport::StreamConnPtr control;
  // Set once the server has ended the association.
  Error ended;
  // Set by Close before it touches the control connection, which tells the watcher that the end
  // came from this side.
  bool closed = false;
};

namespace {
// Waits for the server to close the control connection; anything it sends
// meanwhile means nothing and is dropped. The relay is closed then, so a
// waiting read wakes up and reports the end of the association.
Task<void> watchControl(std::shared_ptr<packetConn::association> state) {
  std::array<uint8_t, 64> discarded;
  IoResult read;
  do {
    read = co_await state->control->Read(discarded);
  } while (!read.err && read.n > 0);
  // Our own Close also ends the read above; that is not an end by the server, so nothing is
  // recorded.
  if (state->closed) co_return;
  // Must be set before the relay is closed, because a read woken by that close looks here for its
  // error.
  state->ended = !read.err || Is(read.err, ErrEOF())
                     ? Error::New("SOCKS5 UDP association ended: the server closed the control connection")
                     : Errorf("SOCKS5 UDP association ended: {}", read.err);
  state->relay->Close();
}
}  // namespace

std::shared_ptr<packetConn> newPacketConn(const asio::any_io_executor& executor, transport::ConnectionPtr pc,
                                          transport::StreamConnPtr sc) {
  auto state = std::make_shared<packetConn::association>();
  state->relay = std::move(pc);
  state->control = std::move(sc);
  asio::co_spawn(executor, watchControl(state), asio::detached);
  return std::make_shared<packetConn>(std::move(state));
}

packetConn::~packetConn() {
  // Closing the control connection also ends the watcher's read; without it the watcher would keep
  // the state and both connections alive.
  if (!association_->closed) Close();
}

Task<IoResult> packetConn::WriteTo(ConstBytes payload, transport::NetAddrPtr to) {
  if (association_->ended) co_return IoResult{0, association_->ended};
  // On a hit this is the cached encoding; on a miss it points into `encoded`, which lives until
  // the coroutine ends.
  ConstBytes address = destinations_.Find(to);
  transport::SocksAddressBytes encoded;
  if (address.empty()) {
    auto size = transport::PutSocksAddress(encoded, to ? to->String() : std::string());
    if (!size) co_return IoResult{0, Errorf("failed to append SOCKS5 address: {}", size.error())};
    address = ConstBytes(encoded).first(*size);
    destinations_.Remember(to, address);
  }
  slicepool::LazySlice slice(udpPool());
  Bytes datagram = slice.Acquire();
  const size_t size = kHeaderPrefixSize + address.size() + payload.size();
  std::vector<uint8_t> larger;
  // With a 7-byte IPv4 address the header takes 10 bytes, so payloads up to 16374 bytes fit the
  // 16384-byte buffer and longer ones go through the vector.
  if (size > datagram.size()) {
    larger.resize(size);
    datagram = Bytes(larger);
  }
  // Pooled memory may hold old bytes, and the receiver expects zeros in the reserved and fragment
  // fields.
  std::memset(datagram.data(), 0, kHeaderPrefixSize);
  std::memcpy(datagram.data() + kHeaderPrefixSize, address.data(), address.size());
  if (!payload.empty())
    std::memcpy(datagram.data() + kHeaderPrefixSize + address.size(), payload.data(), payload.size());
  IoResult written = co_await association_->relay->Write(datagram.first(size));
  if (written.err) co_return IoResult{0, association_->ended ? association_->ended : written.err};
  // Counts the caller's bytes only, without the header.
  co_return IoResult{payload.size(), {}};
}

Task<transport::PacketReadResult> packetConn::ReadFrom(Bytes buffer) {
  if (association_->ended) co_return transport::PacketReadResult{0, nullptr, association_->ended};
  slicepool::LazySlice slice(udpPool());
  Bytes received = slice.Acquire();
  IoResult read = co_await association_->relay->Read(received);
  if (read.err) {
    co_return transport::PacketReadResult{0, nullptr, association_->ended ? association_->ended : read.err};
  }
  ConstBytes datagram = received.first(read.n);
  // This also makes the three prefix bytes safe to index below.
  if (datagram.size() < kMinHeaderSize) {
    co_return transport::PacketReadResult{0, nullptr, Error::New("invalid SOCKS5 UDP packet: too short")};
  }
  if (datagram[0] != 0 || datagram[1] != 0) {
    co_return transport::PacketReadResult{
        0, nullptr, Errorf("invalid reserved bytes: expected 0x0000, got {:#x}{:#x}", datagram[0], datagram[1])};
  }
  if (datagram[2] != 0) co_return transport::PacketReadResult{0, nullptr, Error::New("fragmentation is not supported")};
  ConstBytes rest = datagram.subspan(kHeaderPrefixSize);
  // Moves `rest` past the address, leaving just the payload.
  auto source = readSource(rest);
  if (!source) co_return transport::PacketReadResult{0, nullptr, source.error()};
  // The datagram has already been taken from the relay, so it is lost when the caller's buffer is
  // too small for its payload.
  if (buffer.size() < rest.size()) co_return transport::PacketReadResult{0, nullptr, ErrShortBuffer()};
  if (!rest.empty()) std::memcpy(buffer.data(), rest.data(), rest.size());
  co_return transport::PacketReadResult{rest.size(), std::move(*source), {}};
}

// A run of datagrams from one sender decodes its address once.
Result<transport::NetAddrPtr> packetConn::readSource(ConstBytes& rest) {
  // A length of 0 skips the cache and leaves it to parseAddr to report what is wrong.
  const size_t size = transport::SocksAddressLength(rest);
  if (size > 0) {
    if (transport::NetAddrPtr known = sources_.Find(rest.first(size))) {
      rest = rest.subspan(size);
      return known;
    }
  }
  ConstBytes encoded = rest;
  auto addr = parseAddr(rest);
  if (!addr) return Fail(Errorf("failed to read address: {}", addr.error()));
  auto source = transport::MakeNetAddr("udp", addrToString(*addr));
  if (!source) return Fail(Errorf("failed to convert address: {}", source.error()));
  // The key is the part parseAddr consumed: 107 bytes before and 100 after leave the first 7.
  sources_.Remember(encoded.first(encoded.size() - rest.size()), *source);
  return source;
}

Error packetConn::Close() {
  // Comes first, or the watcher could take the closed control connection for an end by the server.
  association_->closed = true;
  Error control = association_->control->Close();
  // The end of the association has closed the relay already.
  Error relay = association_->ended ? Error() : association_->relay->Close();
  return Join({control, relay});
}

transport::NetAddrPtr packetConn::LocalAddr() const { return association_->relay->LocalAddr(); }
// Deadlines apply to the relay alone; the watcher's read on the control connection is not bounded
// by them.
Error packetConn::SetDeadline(TimePoint deadline) { return association_->relay->SetDeadline(deadline); }
Error packetConn::SetReadDeadline(TimePoint deadline) { return association_->relay->SetReadDeadline(deadline); }
Error packetConn::SetWriteDeadline(TimePoint deadline) { return association_->relay->SetWriteDeadline(deadline); }

}  // namespace corvane::socks5
