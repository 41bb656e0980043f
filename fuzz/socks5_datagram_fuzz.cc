// Datagrams from a SOCKS5 UDP relay through the association's ReadFrom:
//   byte 0: the caller's buffer size (0 to 255 bytes)
//   the rest: datagrams, each a 2-byte big-endian length and its bytes
// Every datagram is read in turn, each with the same packet connection, so
// sources remembered from earlier datagrams are exercised. A read must match
// what a fresh decoding of that datagram alone says: the header checks, the
// source (decoded from memory, and from a stream handed out a byte at a
// time, with identical results) and the payload, or "short buffer" with
// nothing copied. A bad datagram fails its own read only.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"
#include "transport/address/address.h"
#include "transport/socks5/address.h"
#include "transport/socks5/packet_conn.h"

using namespace corvane;
using namespace corvane::socks5;

namespace {

// A relay that hands out one queued datagram per read, then end of stream.
class QueuedRelay final : public transport::Connection {
 public:
  explicit QueuedRelay(std::deque<std::string> datagrams) : datagrams_(std::move(datagrams)) {}
  Task<IoResult> Read(Bytes buffer) override {
    if (datagrams_.empty()) co_return IoResult{0, ErrEOF()};
    std::string datagram = std::move(datagrams_.front());
    datagrams_.pop_front();
    size_t n = std::min(buffer.size(), datagram.size());
    if (n > 0) std::memcpy(buffer.data(), datagram.data(), n);
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(ConstBytes data) override { co_return IoResult{data.size(), {}}; }
  Error Close() override { return {}; }
  transport::NetAddrPtr LocalAddr() const override { return nullptr; }
  transport::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  std::deque<std::string> datagrams_;
};

struct Expected {
  std::string error;   // empty on success
  std::string source;  // host:port text
  std::string payload;
};

// The same address read field by field from a stream.
Task<void> CheckStreamDecoding(asio::io_context& io, ConstBytes header, const Result<address>& fromMemory) {
  testing::MemoryConn stream(io.get_executor(), std::string(header.begin(), header.end()), 1);
  Result<address> fromStream = co_await readAddr(stream);
  FUZZ_CHECK(fromStream.has_value() == fromMemory.has_value());
  if (fromMemory) {
    FUZZ_CHECK(addrToString(*fromStream) == addrToString(*fromMemory));
  } else {
    FUZZ_CHECK(fromStream.error().SameAs(fromMemory.error()) ||
               fromStream.error().Message() == fromMemory.error().Message());
  }
}

Expected Failure(std::string error) { return Expected{std::move(error), "", ""}; }

Expected Decode(ConstBytes datagram, size_t bufferSize, Result<address>& addr) {
  if (datagram.size() < 10) return Failure("invalid SOCKS5 UDP packet: too short");
  if (datagram[0] != 0 || datagram[1] != 0) return Failure("invalid reserved bytes");
  if (datagram[2] != 0) return Failure("fragmentation is not supported");
  ConstBytes rest = datagram.subspan(3);
  addr = parseAddr(rest);
  if (!addr) return Failure("failed to read address: " + addr.error().Message());
  if (!transport::MakeNetAddr("udp", addrToString(*addr))) return Failure("failed to convert address: ");
  std::string payload(rest.begin(), rest.end());
  if (payload.size() > bufferSize) return Failure("short buffer");
  return {"", addrToString(*addr), payload};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t bufferSize = data[0];
  std::deque<std::string> datagrams;
  for (size_t at = 1; at + 2 <= size;) {
    size_t length = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    datagrams.emplace_back(reinterpret_cast<const char*>(data + at + 2), length);
    at += 2 + length;
  }
  if (datagrams.empty()) return 0;

  asio::io_context io;
  auto [control, server] = testing::MemoryPipe::New(io.get_executor());
  auto conn = newPacketConn(io.get_executor(), std::make_shared<QueuedRelay>(datagrams), control);
  std::vector<uint8_t> buffer(bufferSize);
  fuzz::RunToEnd(io, [&]() -> Task<void> {
    for (const std::string& datagram : datagrams) {
      std::fill(buffer.begin(), buffer.end(), 0xEE);
      transport::PacketReadResult read = co_await conn->ReadFrom(buffer);
      ConstBytes bytes(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
      Result<address> addr = Fail(Error());
      Expected want = Decode(bytes, bufferSize, addr);
      if (datagram.size() >= 10 && datagram[0] == 0 && datagram[1] == 0 && datagram[2] == 0) {
        co_await CheckStreamDecoding(io, bytes.subspan(3), addr);
      }
      if (!want.error.empty()) {
        FUZZ_CHECK(read.err);
        FUZZ_CHECK(read.err.Message().starts_with(want.error));
        FUZZ_CHECK(read.n == 0 && read.from == nullptr);
        for (uint8_t b : buffer) FUZZ_CHECK(b == 0xEE);
        continue;
      }
      FUZZ_CHECK(!read.err);
      FUZZ_CHECK(read.from != nullptr && read.from->String() == want.source && read.from->Network() == "udp");
      FUZZ_CHECK(read.n == want.payload.size());
      FUZZ_CHECK(read.n == 0 || std::memcmp(buffer.data(), want.payload.data(), read.n) == 0);
    }
    conn->Close();
  }());
  return 0;
}
