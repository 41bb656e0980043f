#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// Which way a packet crosses a LossyLink.
enum class LinkDirection { kToServer, kToClient };

// Decides which packets a LossyLink loses. It is asked about every packet in
// the order the packets enter the link, on the link's own thread only.
class LossPattern {
 public:
  virtual ~LossPattern() = default;
  virtual bool Lose(std::span<const uint8_t> packet, LinkDirection direction) = 0;
};

std::unique_ptr<LossPattern> LoseNothing();
// The first datagram of every DNS query to the server's `port`: of each
// source port and query ID, so the query's first copy is lost and any copy
// sent again on the same socket with the same ID gets through.
std::unique_ptr<LossPattern> LoseFirstCopyOfEachQuery(uint16_t port);
// Every `n`-th IPv4 packet, counted over both directions together.
std::unique_ptr<LossPattern> LoseEveryNth(int n);
// Each IPv4 packet with probability `share`, from a generator seeded with
// `seed`: for benchmarks, never for tests, which must not fail by chance.
std::unique_ptr<LossPattern> LoseAtRandom(double share, uint32_t seed);

// Two network namespaces made for one test, deleted with the object, joined
// by a link of our own: a TUN device in each, and a thread that moves every
// packet from one to the other after a fixed delay, losing those its pattern
// picks and all of them while the black hole is on. The kernel here has no
// netem; this is a slow, lossy or dead path made by hand.
//
//   client tun0 192.0.2.1 -- (delay, loss, black hole) -- 192.0.2.2 tun0 server
//
// Each namespace has its loopback up. Packets other than IPv4 cross the link
// too, but no pattern counts or loses them.
class LossyLink {
 public:
  static constexpr const char* kClientIP = "192.0.2.1";
  static constexpr const char* kServerIP = "192.0.2.2";

  // `delay` each way, so a round trip takes twice that.
  explicit LossyLink(std::chrono::milliseconds delay);
  ~LossyLink();
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;

  // Empty once everything is set up; else what failed.
  const std::string& Failure() const { return failure_; }

  const std::string& Client() const { return names_[0]; }
  const std::string& Server() const { return names_[1]; }

  // Takes effect for the next packet to enter the link.
  void SetLossPattern(std::unique_ptr<LossPattern> pattern);
  void SetBlackHole(bool on) { black_hole_ = on; }

  // Packets that entered the link, and those it lost (to its pattern or to
  // the black hole), since it was made.
  uint64_t Packets() const { return packets_; }
  uint64_t Lost() const { return lost_; }

 private:
  bool Run(const std::vector<std::string>& argv);
  // The thread: opens the two TUN devices, moves packets until stopped,
  // closes them. `ready` gets what failed, or nothing.
  void Move(std::chrono::milliseconds delay, std::promise<std::string>& ready);
  bool Lose(std::span<const uint8_t> packet, LinkDirection direction);

  std::vector<std::string> names_;
  std::vector<std::string> made_;
  std::string failure_;
  std::mutex pattern_mutex_;
  std::unique_ptr<LossPattern> pattern_;
  std::atomic<bool> black_hole_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> packets_{0};
  std::atomic<uint64_t> lost_{0};
  std::thread mover_;
};

}  // namespace corvane::testing
