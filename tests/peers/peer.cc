/*
 * Helps tests that depend on external server programs: it checks that a program can be executed,
 * detects CI, and waits for a port to accept. Both WaitForListener overloads end in one polling
 * loop, the shorter one with a default PeerPlace.
 */
#include "peers/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "support/network_namespaces.h"

namespace corvane::testing {

bool PeerAvailable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool RunningUnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

bool WaitForListener(uint16_t port, std::chrono::milliseconds limit) {
  return WaitForListener(PeerPlace{}, port, limit);
}

std::vector<std::string> PeerPlace::Launcher() const {
  // An empty launcher lets callers append the program to it in either case.
  if (netns.empty()) return {};
  return RoutedNamespaces::In(netns);
}

bool WaitForListener(const PeerPlace& place, uint16_t port, std::chrono::milliseconds limit) {
  // A socket belongs to the network namespace it was created in, so this object must outlive the
  // whole loop.
  std::optional<EnteredNamespace> inside;
  if (!place.netns.empty()) inside.emplace(place.netns);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, place.ip.c_str(), &addr.sin_addr) != 1) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (accepted) return true;
    // A peer process starting up: nothing to wait on but its port.
    std::this_thread::sleep_for(pause);
    // The pauses run 5, 10, 20, 40, 80 and then 100 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace corvane::testing
