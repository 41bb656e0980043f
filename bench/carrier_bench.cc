// What the TLS and WebSocket carriers cost: the proxy's CPU seconds per GiB
// through Shadowsocks alone (straight to ss-server) and through Shadowsocks
// over WebSocket over TLS (nginx terminating TLS, websockify passing the
// WebSocket on to the same ss-server), an upload and a download each.
// Target: the carriers add at most 0.5 CPU s/GiB each way.
// Usage: carrier_bench PATH_TO_corvane-helper [MiB=1024]
#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "bench_support.h"
#include "core/base64.h"
#include "peers/nginx.h"
#include "peers/ss_server.h"
#include "peers/websockify.h"
#include "support/temp_file.h"
#include "support/test_certificates.h"

using namespace bench;
using corvane::testing::Nginx;
using corvane::testing::SsServer;
using corvane::testing::TempFile;
using corvane::testing::TestCA;
using corvane::testing::TestCertificates;
using corvane::testing::Websockify;

namespace {

constexpr double kCarrierTarget = 0.5;  // CPU s/GiB on top of Shadowsocks alone
constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "benchmark password";

// Sends `bytes` bytes, then waits for the client to close. websockify 0.10
// drops what it still holds for the client when its target closes, so the
// download ends by count, not by the source closing.
auto HeldSource(size_t bytes) {
  return [bytes](tcp::socket socket) -> asio::awaitable<void> {
    std::vector<char> block(256 * 1024, 'z');
    for (size_t sent = 0; sent < bytes; sent += block.size()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(block), kTuple);
      if (ec) co_return;
    }
    char rest;
    co_await socket.async_read_some(asio::buffer(&rest, 1), kTuple);
  };
}

// Reads exactly `bytes` through a tunnel to a HeldSource; returns MiB/s.
asio::awaitable<double> CountedDownload(uint16_t source_port, uint16_t proxy_port, size_t bytes) {
  tcp::socket socket = co_await corvane::testing::Open(source_port, proxy_port);
  std::vector<char> buffer(256 * 1024);
  auto start = std::chrono::steady_clock::now();
  for (size_t received = 0; received < bytes;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    received += n;
    if (ec) throw std::runtime_error("the download ended after " + std::to_string(received) + " bytes");
  }
  co_return MiBPerSecond(bytes, start);
}

struct Cost {
  double upload = 0;    // proxy CPU s/GiB
  double download = 0;  // proxy CPU s/GiB
  double upload_rate = 0;
  double download_rate = 0;
};

// Runs an upload and a download of `bytes` through a proxy started with `key`.
Cost Measure(const std::string& helper, const std::string& key, uint16_t sink_port, uint16_t source_port,
             size_t bytes) {
  asio::io_context io;
  uint16_t proxy_port = FreePort(io);
  pid_t proxy = Spawn({helper, "start", "-access-key", key, "-listen", "127.0.0.1:" + std::to_string(proxy_port)});
  // Stopped however the measurement ends.
  std::unique_ptr<pid_t, void (*)(pid_t*)> stop(&proxy, [](pid_t* pid) { Stop(*pid); });
  double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
  Cost cost;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (!co_await Listening(proxy_port)) throw std::runtime_error("the proxy did not start");
        double before = CpuSeconds(proxy);
        cost.upload_rate = co_await Upload(sink_port, proxy_port, bytes);
        double middle = CpuSeconds(proxy);
        cost.download_rate = co_await CountedDownload(source_port, proxy_port, bytes);
        cost.upload = (middle - before) / gib;
        cost.download = (CpuSeconds(proxy) - middle) / gib;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return cost;
}

void Print(const char* chain, const Cost& cost) {
  std::printf("%-22s upload %7.1f MiB/s %.3f CPU s/GiB   download %7.1f MiB/s %.3f CPU s/GiB\n", chain,
              cost.upload_rate, cost.upload, cost.download_rate, cost.download);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: carrier_bench PATH_TO_corvane-helper [MiB]\n";
    return 2;
  }
  std::string helper = argv[1];
  size_t bytes = (argc > 2 ? std::stoul(argv[2]) : 1024) * 1024 * 1024;

  asio::io_context servers;
  tcp::acceptor sink(servers, LoopbackEndpoint(0));
  tcp::acceptor source(servers, LoopbackEndpoint(0));
  asio::co_spawn(servers, AcceptLoop(sink, Sink(bytes)), asio::detached);
  asio::co_spawn(servers, AcceptLoop(source, HeldSource(bytes)), asio::detached);
  auto servers_work = asio::make_work_guard(servers);
  std::thread servers_thread([&] { servers.run(); });

  TestCA ca;
  TestCertificates certificates = ca.Issue("DNS:origin.test");
  TempFile roots(certificates.ca);
  ::setenv("SSL_CERT_FILE", roots.Path().c_str(), 1);  // the proxies inherit it
  SsServer ss(kCipher, kPassword);
  Websockify websockify(ss.Port());
  Nginx nginx(certificates, "/carrier", websockify.Port());
  int status = 0;
  if (!ss.Ready() || !websockify.Ready() || !nginx.Ready()) {
    std::cerr << "peers did not start\n" << ss.Output() << websockify.Output() << nginx.Output();
    status = 1;
  } else {
    std::string credentials = corvane::base64::EncodeRawURL(std::string(kCipher) + ":" + kPassword);
    std::string alone = "ss://" + credentials + "@127.0.0.1:" + std::to_string(ss.Port());
    std::string carried = "override:host=127.0.0.1&port=" + std::to_string(nginx.Port()) +
                          "|tls|ws:tcp_path=/carrier|ss://" + credentials + "@origin.test:443";
    try {
      uint16_t sink_port = sink.local_endpoint().port(), source_port = source.local_endpoint().port();
      Cost plain = Measure(helper, alone, sink_port, source_port, bytes);
      Cost layered = Measure(helper, carried, sink_port, source_port, bytes);
      Print("ss alone", plain);
      Print("tls|ws|ss", layered);
      double up = layered.upload - plain.upload, down = layered.download - plain.download;
      bool met = up <= kCarrierTarget && down <= kCarrierTarget;
      std::printf("carriers add %.3f CPU s/GiB up, %.3f down (target <= %.1f: %s)\n", up, down, kCarrierTarget,
                  met ? "met" : "MISSED");
      if (!met) status = 1;
    } catch (const std::exception& failure) {
      std::cerr << "bench failed: " << failure.what() << "\n";
      status = 1;
    }
  }
  servers.stop();
  servers_thread.join();
  return status;
}
