/*
 * Builds a slow, lossy path between two network namespaces from two TUN devices and one thread.
 * The constructor makes the namespaces, starts the thread and waits for its report that both
 * devices are open; only then can it give them addresses and bring them up. The thread reads
 * packets from one device, asks Lose about each, and queues the survivors with a due time until
 * they are written to the other device. A mutex guards the loss pattern, which tests may swap
 * while packets flow; the counters and switches are atomics.
 */
#include "support/lossy_link.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <system_error>

#include "support/network_namespaces.h"

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "tun0";
// Packets waiting out their delay in one direction, at most; more are lost,
// as on a link whose buffer is full. A 100 ms path never holds this many.
constexpr size_t kMaxInFlight = 20000;
// How long the thread sleeps when nothing is due, so that it notices a stop.
constexpr auto kIdleWait = std::chrono::milliseconds(20);

// The top four bits of the first byte are the IP version: 0x45 passes, an IPv6 packet's 0x60 does
// not. The size check, 20 bytes being the shortest IPv4 header, also lets callers read the fixed
// header fields.
bool IsIPv4(std::span<const uint8_t> packet) { return packet.size() >= 20 && (packet[0] >> 4) == 4; }

// A TUN device named kDevice in namespace `name`, carrying bare IP packets.
int OpenTun(const std::string& name) {
  // Held through open and ioctl, so the device is made in that namespace. The descriptor keeps
  // working after the thread has moved back.
  EnteredNamespace inside(name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open /dev/net/tun");
  // Without IFF_NO_PI each packet would start with four extra bytes, and the patterns would look
  // for the IP header in the wrong place.
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    // Saved first, because close may change errno.
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "TUNSETIFF in " + name);
  }
  return fd;
}

class NoLoss final : public LossPattern {
 public:
  bool Lose(std::span<const uint8_t>, LinkDirection) override { return false; }
};

class FirstCopyOfEachQuery final : public LossPattern {
 public:
  explicit FirstCopyOfEachQuery(uint16_t port) : port_(port) {}

  bool Lose(std::span<const uint8_t> packet, LinkDirection direction) override {
    if (direction != LinkDirection::kToServer || !IsIPv4(packet) || packet[9] != IPPROTO_UDP) return false;
    // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes, so
    // options are skipped correctly.
    const size_t udp = static_cast<size_t>(packet[0] & 0x0f) * 4;
    // Eight bytes of UDP header, then the two-byte ID that opens a DNS message.
    if (packet.size() < udp + 8 + 2) return false;
    auto u16 = [&](size_t at) { return static_cast<uint16_t>((packet[at] << 8) | packet[at + 1]); };
    if (u16(udp + 2) != port_) return false;
    // Source port 40000 (0x9c40) with ID 0x1234 gives the key 0x9c401234. insert reports true only
    // for a new key, so repeats pass.
    const uint32_t query = (uint32_t{u16(udp)} << 16) | u16(udp + 8);
    return seen_.insert(query).second;
  }

 private:
  uint16_t port_;
  std::set<uint32_t> seen_;
};

class EveryNth final : public LossPattern {
 public:
  explicit EveryNth(int n) : n_(n) {}

  bool Lose(std::span<const uint8_t> packet, LinkDirection) override {
    if (!IsIPv4(packet)) return false;
    // With n = 3 the third, sixth and ninth IPv4 packets are lost. n must not be zero.
    return ++count_ % n_ == 0;
  }

 private:
  int n_;
  uint64_t count_ = 0;
};

class AtRandom final : public LossPattern {
 public:
  AtRandom(double share, uint32_t seed) : generator_(seed), lose_(share) {}

  // The generator draws only for IPv4 packets, so other traffic does not shift the sequence a seed
  // gives.
  bool Lose(std::span<const uint8_t> packet, LinkDirection) override { return IsIPv4(packet) && lose_(generator_); }

 private:
  std::mt19937 generator_;
  std::bernoulli_distribution lose_;
};

struct InFlight {
  Clock::time_point due;
  std::vector<uint8_t> bytes;
};

// One direction of the link: what it reads, where it delivers, and what
// waits in between.
struct Way {
  int from;
  int to;
  LinkDirection direction;
  // The delay is the same for each packet, so due times never decrease from front to back and the
  // front is the next one due.
  std::deque<InFlight> queue;
};

}  // namespace

std::unique_ptr<LossPattern> LoseNothing() { return std::make_unique<NoLoss>(); }
std::unique_ptr<LossPattern> LoseFirstCopyOfEachQuery(uint16_t port) {
  return std::make_unique<FirstCopyOfEachQuery>(port);
}
std::unique_ptr<LossPattern> LoseEveryNth(int n) { return std::make_unique<EveryNth>(n); }
std::unique_ptr<LossPattern> LoseAtRandom(double share, uint32_t seed) {
  return std::make_unique<AtRandom>(share, seed);
}

// pattern_ is set before the thread starts, so Lose has one to ask from the first packet. A failed
// step leaves its text in failure_ and ends the setup.
LossyLink::LossyLink(std::chrono::milliseconds delay) : pattern_(LoseNothing()) {
  const std::string prefix = UniqueNamespacePrefix();
  names_ = {prefix + "client", prefix + "server"};
  for (const std::string& name : names_) {
    if (!Run({kIpPath, "netns", "add", name})) return;
    // Recorded before the next step, so the destructor deletes this namespace even if later setup
    // fails.
    made_.push_back(name);
    if (!Run({kIpPath, "-n", name, "link", "set", "lo", "up"})) return;
  }
  std::promise<std::string> ready;
  std::future<std::string> opened = ready.get_future();
  mover_ = std::thread([this, delay, ready = std::move(ready)]() mutable { Move(delay, ready); });
  // Blocks until Move reports; the steps below need the device to exist in both namespaces.
  failure_ = opened.get();
  if (!failure_.empty()) return;
  const std::vector<std::vector<std::string>> steps = {
      {kIpPath, "-n", Client(), "address", "add", kClientIP, "peer", kServerIP, "dev", kDevice},
      {kIpPath, "-n", Server(), "address", "add", kServerIP, "peer", kClientIP, "dev", kDevice},
      // A burst larger than the default queue of 500 would be lost before
      // the thread reads it: loss the test did not ask for.
      {kIpPath, "-n", Client(), "link", "set", kDevice, "txqueuelen", "10000", "up"},
      {kIpPath, "-n", Server(), "link", "set", kDevice, "txqueuelen", "10000", "up"},
  };
  for (const auto& step : steps) {
    if (!Run(step)) return;
  }
}

LossyLink::~LossyLink() {
  // An idle thread notices this within about kIdleWait. Joining before the deletion means Move has
  // closed both devices by then.
  stop_ = true;
  if (mover_.joinable()) mover_.join();
  for (const std::string& name : made_) DeleteNamespace(name);
}

void LossyLink::SetLossPattern(std::unique_ptr<LossPattern> pattern) {
  // Keeps the old pattern from being destroyed while the thread is inside its Lose.
  std::lock_guard lock(pattern_mutex_);
  pattern_ = std::move(pattern);
}

bool LossyLink::Run(const std::vector<std::string>& argv) {
  failure_ = RunSetupStep(argv);
  return failure_.empty();
}

bool LossyLink::Lose(std::span<const uint8_t> packet, LinkDirection direction) {
  ++packets_;
  // The pattern is not asked while the black hole is on, so its counts and remembered queries
  // stand still meanwhile.
  bool lost = black_hole_;
  if (!lost) {
    std::lock_guard lock(pattern_mutex_);
    lost = pattern_->Lose(packet, direction);
  }
  if (lost) ++lost_;
  return lost;
}

void LossyLink::Move(std::chrono::milliseconds delay, std::promise<std::string>& ready) {
  int client = -1;
  int server = -1;
  try {
    client = OpenTun(Client());
    server = OpenTun(Server());
  } catch (const std::exception& e) {
    if (client >= 0) ::close(client);
    // The constructor is blocked on this promise, so a failure has to be reported here before
    // returning.
    ready.set_value(e.what());
    return;
  }
  ready.set_value("");

  std::array<Way, 2> ways{Way{client, server, LinkDirection::kToServer, {}},
                          Way{server, client, LinkDirection::kToClient, {}}};
  // Larger than the biggest IPv4 packet, 65535 bytes, so one read takes a whole packet.
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    Clock::time_point now = Clock::now();
    Clock::duration wait = kIdleWait;
    for (Way& way : ways) {
      while (!way.queue.empty() && way.queue.front().due <= now) {
        // A packet the receiving stack refuses is lost like any other.
        [[maybe_unused]] ssize_t written =
            ::write(way.to, way.queue.front().bytes.data(), way.queue.front().bytes.size());
        way.queue.pop_front();
      }
      // Sleep no longer than until the next delivery: a packet due in 3 ms cuts the 20 ms wait to
      // 3.
      if (!way.queue.empty()) wait = std::min(wait, way.queue.front().due - now);
    }
    std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    // ppoll takes nanoseconds, so a wait of 3.5 ms stays exact as 0 s and 3,500,000 ns.
    timespec timeout{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
    if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) continue;
    now = Clock::now();
    for (size_t i = 0; i < ways.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Way& way = ways[i];
      for (;;) {
        ssize_t n = ::read(way.from, buffer.data(), buffer.size());
        // The descriptors do not block, so a drained device returns an error here and ends the
        // loop.
        if (n <= 0) break;
        std::span<const uint8_t> packet(buffer.data(), static_cast<size_t>(n));
        if (Lose(packet, way.direction)) continue;
        if (way.queue.size() >= kMaxInFlight) {
          ++lost_;
          continue;
        }
        // The bytes are copied because the next read reuses buffer.
        way.queue.push_back(InFlight{now + delay, std::vector<uint8_t>(packet.begin(), packet.end())});
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace corvane::testing
