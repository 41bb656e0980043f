// The proxy's port as a SOCKS server, through a running `corvane-helper
// start`:
//   - the proxy's CPU seconds per GiB through a SOCKS5 CONNECT tunnel beside
//     an HTTP CONNECT tunnel, uploading and downloading, over the direct
//     chain and through ss-server (target: SOCKS5 within 10 % of HTTP);
//   - a UDP association's round trips to a UDP echo server, 16 datagrams in
//     flight: the proxy's CPU per round trip, printed beside what the
//     chain's packet side alone costs for the same round trip (measured in
//     this process on the loop's own thread), over the direct chain and
//     through ss-server -u. The difference is the relay's own cost (target:
//     at most 5 us per round trip). Beside it: what the kernel alone takes to
//     carry one such datagram from one loopback socket into another, the
//     part of that cost no relay avoids. On a machine with two or more CPUs
//     the figures move with where the scheduler puts each process; run the
//     bench under `taskset -c 0` for steady ones.
// Usage: socks_bench PATH_TO_corvane-helper [MiB=1024] [ROUND_TRIPS=50000]
#include <sys/resource.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "bench_support.h"
#include "config/provider_container.h"
#include "peers/ss_server.h"
#include "transport/address/address.h"

using namespace bench;
using boost::asio::ip::udp;

namespace {

constexpr double kTunnelTolerance = 0.10;
constexpr double kRelayTargetMicroseconds = 5;
constexpr size_t kWindow = 16;
constexpr size_t kDatagramSize = 1400;
// The SOCKS5 header of a datagram to or from an IPv4 address.
constexpr size_t kHeaderSize = 10;
constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "benchmark password";

// A tunnel through the proxy's SOCKS5 side.
asio::awaitable<tcp::socket> OpenSocks5(uint16_t port, uint16_t proxy_port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(LoopbackEndpoint(proxy_port), asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  const uint8_t request[] = {
      5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  uint8_t reply[2 + 10];
  co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
  if (reply[3] != 0) throw std::runtime_error("SOCKS5 CONNECT refused");
  co_return socket;
}

using Opener = asio::awaitable<tcp::socket> (*)(uint16_t, uint16_t);

asio::awaitable<tcp::socket> OpenHttp(uint16_t port, uint16_t proxy_port) { return Open(port, proxy_port); }

// The proxy's CPU seconds per GiB for one upload and one download.
struct TunnelCost {
  double upload = 0;
  double download = 0;
};

asio::awaitable<TunnelCost> MeasureTunnel(pid_t proxy, uint16_t proxy_port, Opener open, uint16_t sink_port,
                                          uint16_t source_port, size_t bytes) {
  double gib = static_cast<double>(bytes) / (1 << 30);
  TunnelCost cost;
  double before = CpuSeconds(proxy);
  {
    tcp::socket socket = co_await open(sink_port, proxy_port);
    std::vector<char> block(256 * 1024, 'x');
    for (size_t sent = 0; sent < bytes; sent += block.size()) {
      co_await asio::async_write(socket, asio::buffer(block), asio::use_awaitable);
    }
    char ok[2];
    co_await asio::async_read(socket, asio::buffer(ok), asio::use_awaitable);
  }
  double middle = CpuSeconds(proxy);
  {
    tcp::socket socket = co_await open(source_port, proxy_port);
    auto [rate, received] = co_await ReadToClose(socket);
    if (received != bytes) throw std::runtime_error("download lost bytes");
  }
  cost.upload = (middle - before) / gib;
  cost.download = (CpuSeconds(proxy) - middle) / gib;
  co_return cost;
}

// User and system CPU seconds.
struct Cpu {
  double user = 0;
  double system = 0;
  Cpu operator-(const Cpu& earlier) const { return {user - earlier.user, system - earlier.system}; }
  Cpu PerRoundTrip(size_t count) const {
    return {user * 1e6 / static_cast<double>(count), system * 1e6 / static_cast<double>(count)};
  }
  double Total() const { return user + system; }
};

Cpu ThreadCpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

Cpu ProcessCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  Cpu cpu;
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14) cpu.user = std::stod(field) / tick;
    if (index == 15) cpu.system = std::stod(field) / tick;
  }
  return cpu;
}

// Keeps `kWindow` datagrams in flight until `count` came back. `send` and
// `receive` move one datagram.
template <typename Send, typename Receive>
asio::awaitable<void> RoundTrips(size_t count, Send send, Receive receive) {
  size_t sent = 0;
  for (size_t received = 0; received < count; ++received) {
    for (; sent < count && sent - received < kWindow; ++sent) co_await send();
    co_await receive();
  }
}

// The chain's packet side alone, as the relay uses it: our thread's CPU
// microseconds per round trip.
asio::awaitable<Cpu> ChainAlone(const std::string& key, const std::string& echo, size_t count) {
  auto providers = corvane::config::NewDefaultProviders();
  std::vector<uint8_t> datagram(kDatagramSize, 'd');
  std::vector<uint8_t> answer(65536);
  auto ctx = corvane::Context::Background();
  Cpu start;
  if (auto listener = providers->NewPacketListener(ctx, key)) {
    auto conn = co_await (*listener)->ListenPacket(ctx);
    if (!conn) throw std::runtime_error(conn.error().Message());
    auto to = corvane::transport::MakeNetAddr("udp", echo);
    auto send = [&]() -> asio::awaitable<void> { co_await (*conn)->WriteTo(datagram, *to); };
    auto receive = [&]() -> asio::awaitable<void> {
      if ((co_await (*conn)->ReadFrom(answer)).err) throw std::runtime_error("chain read failed");
    };
    co_await RoundTrips(1, send, receive);
    start = ThreadCpu();
    co_await RoundTrips(count, send, receive);
    (*conn)->Close();
  } else {
    auto dialer = providers->NewPacketDialer(ctx, key);
    if (!dialer) throw std::runtime_error(dialer.error().Message());
    auto conn = co_await (*dialer)->DialPacket(ctx, echo);
    if (!conn) throw std::runtime_error(conn.error().Message());
    auto send = [&]() -> asio::awaitable<void> { co_await (*conn)->Write(datagram); };
    auto receive = [&]() -> asio::awaitable<void> {
      if ((co_await (*conn)->Read(answer)).err) throw std::runtime_error("chain read failed");
    };
    co_await RoundTrips(1, send, receive);
    start = ThreadCpu();
    co_await RoundTrips(count, send, receive);
    (*conn)->Close();
  }
  co_return (ThreadCpu() - start).PerRoundTrip(count);
}

// What the kernel alone takes to carry one datagram of the relayed size out
// of one loopback socket and into another, in this thread's CPU
// microseconds: the least a relay pays per round trip, since it takes each
// request from the client and hands each answer back through a socket of its
// own.
Cpu OneDatagramOutAndIn(size_t count) {
  asio::io_context io;
  udp::socket from(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket to(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<uint8_t> datagram(kHeaderSize + kDatagramSize, 'd');
  std::vector<uint8_t> received(65536);
  udp::endpoint destination = to.local_endpoint();
  Cpu start = ThreadCpu();
  for (size_t i = 0; i < count; ++i) {
    from.send_to(asio::buffer(datagram), destination);
    to.receive(asio::buffer(received));
  }
  return (ThreadCpu() - start).PerRoundTrip(count);
}

// A UDP association through the proxy: its CPU microseconds per round trip.
asio::awaitable<Cpu> ThroughRelay(pid_t proxy, uint16_t proxy_port, uint16_t echo_port, size_t count) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket control(executor);
  co_await control.async_connect(LoopbackEndpoint(proxy_port), asio::use_awaitable);
  const uint8_t request[] = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  co_await asio::async_write(control, asio::buffer(request), asio::use_awaitable);
  uint8_t reply[2 + 10];
  co_await asio::async_read(control, asio::buffer(reply), asio::use_awaitable);
  if (reply[3] != 0) throw std::runtime_error("UDP ASSOCIATE refused");
  udp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<uint16_t>((reply[10] << 8) | reply[11]));
  udp::socket client(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<uint8_t> datagram = {
      0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(echo_port >> 8), static_cast<uint8_t>(echo_port & 0xff)};
  datagram.resize(kHeaderSize + kDatagramSize, 'd');
  std::vector<uint8_t> answer(65536);
  auto send = [&]() -> asio::awaitable<void> {
    co_await client.async_send_to(asio::buffer(datagram), relay, asio::use_awaitable);
  };
  auto receive = [&]() -> asio::awaitable<void> {
    co_await client.async_receive(asio::buffer(answer), asio::use_awaitable);
  };
  co_await RoundTrips(1, send, receive);
  Cpu start = ProcessCpu(proxy);
  co_await RoundTrips(count, send, receive);
  co_return (ProcessCpu(proxy) - start).PerRoundTrip(count);
}

// A UDP echo server with a loop and a thread of its own.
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
  uint16_t Port() const { return socket_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Serve() {
    std::vector<char> buffer(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, kTuple);
      if (ec) co_return;
      co_await socket_.async_send_to(asio::buffer(buffer.data(), n), from, kTuple);
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: socks_bench PATH_TO_corvane-helper [MiB] [ROUND_TRIPS]\n";
    return 2;
  }
  std::string helper = argv[1];
  size_t bytes = (argc > 2 ? std::stoul(argv[2]) : 1024) * 1024 * 1024;
  size_t round_trips = argc > 3 ? std::stoul(argv[3]) : 50000;

  corvane::testing::SsServer ss(kCipher, kPassword, {"-u"});
  if (!ss.Ready()) {
    std::cerr << "ss-server did not start\n" << ss.Output();
    return 1;
  }
  asio::io_context io;
  asio::io_context servers;
  tcp::acceptor sink(servers, LoopbackEndpoint(0));
  tcp::acceptor source(servers, LoopbackEndpoint(0));
  asio::co_spawn(servers, AcceptLoop(sink, Sink(bytes)), asio::detached);
  asio::co_spawn(servers, AcceptLoop(source, Source(bytes)), asio::detached);
  auto servers_work = asio::make_work_guard(servers);
  std::thread servers_thread([&] { servers.run(); });
  EchoThread echo;
  const std::string echo_address = "127.0.0.1:" + std::to_string(echo.Port());

  struct Chain {
    const char* name;
    std::string key;
  } chains[] = {{"direct", "override:"}, {"ss", corvane::testing::SIP002Key(kCipher, kPassword, ss.Port())}};
  int status = 0;
  for (const Chain& chain : chains) {
    uint16_t proxy_port = FreePort(io);
    pid_t proxy =
        Spawn({helper, "start", "-access-key", chain.key, "-listen", "127.0.0.1:" + std::to_string(proxy_port)});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (!co_await Listening(proxy_port)) throw std::runtime_error("proxy did not start");
          uint16_t sink_port = sink.local_endpoint().port(), source_port = source.local_endpoint().port();
          TunnelCost http = co_await MeasureTunnel(proxy, proxy_port, OpenHttp, sink_port, source_port, bytes);
          TunnelCost socks = co_await MeasureTunnel(proxy, proxy_port, OpenSocks5, sink_port, source_port, bytes);
          for (auto [direction, h, s] : {std::tuple{"upload", http.upload, socks.upload},
                                         std::tuple{"download", http.download, socks.download}}) {
            bool met = s <= h * (1 + kTunnelTolerance);
            std::printf(
                "%-7s %-8s CPU s/GiB: HTTP CONNECT %.3f, SOCKS5 CONNECT %.3f (%+.0f%%; target within %.0f%%: %s)\n",
                chain.name, direction, h, s, 100 * (s - h) / h, 100 * kTunnelTolerance, met ? "met" : "MISSED");
            if (!met) status = 1;
          }
          Cpu alone = co_await ChainAlone(chain.key, echo_address, round_trips);
          Cpu relayed = co_await ThroughRelay(proxy, proxy_port, echo.Port(), round_trips);
          Cpu floor = OneDatagramOutAndIn(round_trips);
          double added = relayed.Total() - alone.Total();
          bool met = added <= kRelayTargetMicroseconds;
          std::printf(
              "%-7s UDP %zu-byte round trip, CPU us (user+sys): through the relay %.2f (%.2f+%.2f), the chain "
              "alone %.2f (%.2f+%.2f), the relay adds %.2f (target <= %.0f: %s), of which the kernel's least for "
              "one datagram out and in is %.2f\n",
              chain.name, kDatagramSize, relayed.Total(), relayed.user, relayed.system, alone.Total(), alone.user,
              alone.system, added, kRelayTargetMicroseconds, met ? "met" : "MISSED", floor.Total());
          if (!met) status = 1;
        },
        [&](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& failure) {
            std::cerr << "bench failed for " << chain.name << ": " << failure.what() << "\n";
          }
          status = 1;
        });
    io.restart();
    io.run();
    Stop(proxy);
  }
  servers.stop();
  servers_thread.join();
  return status;
}
