// What a datagram costs on the packet side: round trips through the packet
// dialer of each chain to a UDP echo server on loopback, one datagram in
// flight, for 100- and 1,400-byte datagrams. Reports round trips per second
// and the CPU microseconds our loop's thread spends per round trip (sealing
// and sending one datagram, receiving and opening its echo); the echo server
// runs on a thread of its own, the peers in their own processes.
// Chains: a direct UDP socket (the floor), Shadowsocks through ss-server -u,
// and SOCKS5 through danted.
// Target: at most 10 µs of our CPU per 1,400-byte round trip through
// Shadowsocks.
// Usage: datagram_bench [ROUND_TRIPS=20000]
#include <time.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/provider_container.h"
#include "peers/danted.h"
#include "peers/ss_server.h"

using namespace corvane;
using boost::asio::ip::udp;
using corvane::testing::Danted;
using corvane::testing::SsServer;

namespace {

constexpr double kTargetMicroseconds = 10;  // per 1,400-byte round trip through ss
constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "benchmark password";

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A UDP echo server on 127.0.0.1 with a loop and a thread of its own.
class EchoThread {
 public:
  EchoThread() : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, Serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoThread() {
    asio::post(io_, [this] { socket_.close(); });
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

 private:
  Task<void> Serve() {
    std::vector<char> buffer(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, kUseTuple);
      if (ec) co_return;
      co_await socket_.async_send_to(asio::buffer(buffer.data(), n), from, kUseTuple);
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
};

struct Figures {
  double roundTripsPerSecond = 0;
  double cpuMicroseconds = 0;
  std::string error;
};

Task<Figures> RoundTrips(transport::Connection& conn, size_t size, size_t count) {
  std::vector<uint8_t> datagram(size, 'd');
  std::vector<uint8_t> echo(2048);
  auto start = Clock::now();
  double cpuStart = ThreadCpuSeconds();
  for (size_t i = 0; i < count; ++i) {
    datagram[0] = static_cast<uint8_t>(i);
    conn.SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    IoResult written = co_await conn.Write(datagram);
    if (written.err) co_return Figures{0, 0, "write: " + written.err.Message()};
    IoResult read = co_await conn.Read(echo);
    if (read.err) co_return Figures{0, 0, "read: " + read.err.Message()};
    if (read.n != size || echo[0] != datagram[0]) co_return Figures{0, 0, "the echo differs"};
  }
  double cpu = ThreadCpuSeconds() - cpuStart;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return Figures{static_cast<double>(count) / seconds, cpu / static_cast<double>(count) * 1e6, ""};
}

Figures Measure(const std::string& chain, const std::string& echoAddress, size_t size, size_t count) {
  asio::io_context io;
  auto providers = config::NewDefaultProviders();
  auto dialer = providers->NewPacketDialer(Context::Background(), chain);
  if (!dialer) return Figures{0, 0, dialer.error().Message()};
  std::optional<Figures> figures;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto conn = co_await (*dialer)->DialPacket(Context::Background(), echoAddress);
        if (!conn) {
          figures = Figures{0, 0, conn.error().Message()};
          co_return;
        }
        // A first round trip sets up what the chain sets up once.
        figures = co_await RoundTrips(**conn, size, 1);
        if (figures->error.empty()) figures = co_await RoundTrips(**conn, size, count);
        (*conn)->Close();
      },
      asio::detached);
  io.run();
  return figures.value_or(Figures{0, 0, "did not finish"});
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  SsServer ss(kCipher, kPassword, {"-u"});
  Danted danted;
  if (!ss.Ready() || !danted.Ready()) {
    std::fprintf(stderr, "the peers did not start\n%s%s", ss.Output().c_str(), danted.Output().c_str());
    return 1;
  }
  EchoThread echo;
  struct Chain {
    const char* name;
    std::string text;
  } chains[] = {
      {"direct", ""},
      {"ss", corvane::testing::SIP002Key(kCipher, kPassword, ss.Port())},
      {"socks5", "socks5://127.0.0.1:" + std::to_string(danted.Port())},
  };
  int status = 0;
  std::printf("%-8s %6s %14s %16s\n", "chain", "bytes", "round trips/s", "our CPU us/trip");
  for (const Chain& chain : chains) {
    for (size_t size : {size_t{100}, size_t{1400}}) {
      Figures figures = Measure(chain.text, echo.Address(), size, count);
      if (!figures.error.empty()) {
        std::printf("%-8s %6zu failed: %s\n", chain.name, size, figures.error.c_str());
        status = 1;
        continue;
      }
      std::printf("%-8s %6zu %14.0f %16.2f\n", chain.name, size, figures.roundTripsPerSecond, figures.cpuMicroseconds);
      if (chain.text.starts_with("ss://") && size == 1400 && figures.cpuMicroseconds > kTargetMicroseconds) {
        std::printf("  over the target of %.0f us per round trip\n", kTargetMicroseconds);
        status = 1;
      }
    }
  }
  return status;
}
