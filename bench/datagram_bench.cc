// What a datagram costs on the packet side: round trips through the packet
// dialer of each chain to a UDP echo server on loopback, 16 datagrams in
// flight, for 100- and 1,400-byte datagrams. Reports round trips per second
// and the CPU microseconds our loop's thread spends per round trip (sealing
// and sending one datagram, receiving and opening its echo); the echo server
// runs on a thread of its own, the peers in their own processes.
// Chains: a direct UDP socket (the floor), Shadowsocks through ss-server -u
// (ChaCha20-Poly1305, and AES-256-GCM as "ss-aes"), and SOCKS5 through
// danted.
// Target: at most 10 µs of our CPU per 1,400-byte round trip through
// Shadowsocks.
// Usage: datagram_bench [ROUND_TRIPS=20000]
#include <sys/resource.h>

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
constexpr size_t kWindow = 16;  // datagrams in flight

// User and system CPU seconds of the calling thread.
struct CpuTimes {
  double user = 0;
  double system = 0;
};

CpuTimes ThreadCpuTimes() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return CpuTimes{seconds(usage.ru_utime), seconds(usage.ru_stime)};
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
  double userMicroseconds = 0;    // our code, the crypto included
  double systemMicroseconds = 0;  // the kernel's work for our thread: sockets, waking up
  std::string error;
};

Figures Failed(std::string error) { return Figures{0, 0, 0, std::move(error)}; }

// Keeps `window` datagrams in flight, so the loop always has work and the
// figures show what a datagram costs rather than how fast an idle thread
// wakes up. A datagram lost on the way ends the run with what came back.
Task<Figures> RoundTrips(transport::Connection& conn, size_t size, size_t count, size_t window) {
  std::vector<uint8_t> datagram(size, 'd');
  std::vector<uint8_t> echo(2048);
  size_t sent = 0;
  size_t received = 0;
  auto start = Clock::now();
  CpuTimes cpuStart = ThreadCpuTimes();
  while (received < count) {
    for (; sent < count && sent - received < window; ++sent) {
      IoResult written = co_await conn.Write(datagram);
      if (written.err) co_return Failed("write: " + written.err.Message());
    }
    conn.SetReadDeadline(Clock::now() + std::chrono::seconds(1));
    IoResult read = co_await conn.Read(echo);
    if (read.err) break;
    if (read.n != size) co_return Failed("the echo differs");
    ++received;
  }
  if (received < count / 2) co_return Failed(fmt::format("only {} of {} came back", received, count));
  CpuTimes cpu = ThreadCpuTimes();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double perTrip = 1e6 / static_cast<double>(received);
  co_return Figures{static_cast<double>(received) / seconds, (cpu.user - cpuStart.user) * perTrip,
                    (cpu.system - cpuStart.system) * perTrip, ""};
}

Figures Measure(const std::string& chain, const std::string& echoAddress, size_t size, size_t count) {
  asio::io_context io;
  auto providers = config::NewDefaultProviders();
  auto dialer = providers->NewPacketDialer(Context::Background(), chain);
  if (!dialer) return Failed(dialer.error().Message());
  std::optional<Figures> figures;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto conn = co_await (*dialer)->DialPacket(Context::Background(), echoAddress);
        if (!conn) {
          figures = Failed(conn.error().Message());
          co_return;
        }
        // A first round trip sets up what the chain sets up once.
        figures = co_await RoundTrips(**conn, size, 1, 1);
        if (figures->error.empty()) figures = co_await RoundTrips(**conn, size, count, kWindow);
        (*conn)->Close();
      },
      asio::detached);
  io.run();
  return figures.value_or(Failed("did not finish"));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  SsServer ss(kCipher, kPassword, {"-u"});
  SsServer ssAES("aes-256-gcm", kPassword, {"-u"});
  Danted danted;
  if (!ss.Ready() || !ssAES.Ready() || !danted.Ready()) {
    std::fprintf(stderr, "the peers did not start\n%s%s%s", ss.Output().c_str(), ssAES.Output().c_str(),
                 danted.Output().c_str());
    return 1;
  }
  EchoThread echo;
  struct Chain {
    const char* name;
    std::string text;
  } chains[] = {
      {"direct", ""},
      {"ss", corvane::testing::SIP002Key(kCipher, kPassword, ss.Port())},
      {"ss-aes", corvane::testing::SIP002Key("aes-256-gcm", kPassword, ssAES.Port())},
      {"socks5", "socks5://127.0.0.1:" + std::to_string(danted.Port())},
  };
  int status = 0;
  std::printf("%-8s %6s %14s %22s\n", "chain", "bytes", "round trips/s", "our CPU us/trip (user+sys)");
  for (const Chain& chain : chains) {
    for (size_t size : {size_t{100}, size_t{1400}}) {
      Figures figures = Measure(chain.text, echo.Address(), size, count);
      if (!figures.error.empty()) {
        std::printf("%-8s %6zu failed: %s\n", chain.name, size, figures.error.c_str());
        status = 1;
        continue;
      }
      const double total = figures.userMicroseconds + figures.systemMicroseconds;
      std::printf("%-8s %6zu %14.0f %9.2f (%.2f+%.2f)\n", chain.name, size, figures.roundTripsPerSecond, total,
                  figures.userMicroseconds, figures.systemMicroseconds);
      if (std::string_view(chain.name) == "ss" && size == 1400 && total > kTargetMicroseconds) {
        std::printf("  over the target of %.0f us per round trip\n", kTargetMicroseconds);
        status = 1;
      }
    }
  }
  return status;
}
