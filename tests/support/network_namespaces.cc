/*
 * Runs the ip command to build throwaway network namespaces, and moves threads into them.
 * RoutedNamespaces and BlackHoleNamespace run their steps in order through RunSetupStep and stop
 * at the first failure, keeping its text instead of throwing, so a test must check Failure()
 * before relying on the network. Their destructors delete only namespaces that were made.
 * EnteredNamespace works differently: it switches the calling thread with setns and throws if it
 * cannot.
 */
#include "support/network_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "support/process.h"

namespace corvane::testing {

namespace {

// Applies to each command by itself, so a setup of many steps may take longer in total.
constexpr auto kCommandLimit = std::chrono::seconds(20);

int OpenOrThrow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  return fd;
}

}  // namespace

std::string UniqueNamespacePrefix() {
  // The first call in process 1234 gives "corvane-1234-0-", the next "corvane-1234-1-". The
  // counter is atomic, so threads may call this at once.
  static std::atomic<int> next{0};
  return "corvane-" + std::to_string(::getpid()) + "-" + std::to_string(next++) + "-";
}

std::string RunSetupStep(const std::vector<std::string>& argv) {
  ProcessOutcome outcome = RunProcess(argv, kCommandLimit);
  // Output of a successful command is dropped, since callers take any text as a failure.
  if (outcome.exit_status == 0) return "";
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  return command + ": " + outcome.out + outcome.err;
}

void DeleteNamespace(const std::string& name) { RunProcess({kIpPath, "netns", "delete", name}, kCommandLimit); }

RoutedNamespaces::RoutedNamespaces() {
  const std::string prefix = UniqueNamespacePrefix();
  names_ = {prefix + "client", prefix + "router", prefix + "server"};
  for (const std::string& name : names_) {
    if (!Run({kIpPath, "netns", "add", name})) return;
    // Recorded as soon as it exists, so a failure in a later step still leaves it to the
    // destructor.
    made_.push_back(name);
    if (!Run({kIpPath, "-n", name, "link", "set", "lo", "up"})) return;
  }
  const std::string& client = Client();
  const std::string& router = Router();
  const std::string& server = Server();
  // The order matters. Each veth pair is made with its far end already in the router, named after
  // the neighbour it leads to. Addresses and links come up before the default routes, because the
  // kernel refuses a gateway it cannot yet reach.
  const std::vector<std::vector<std::string>> steps = {
      {kIpPath, "-n", client, "link", "add", "eth0", "type", "veth", "peer", "name", "client", "netns", router},
      {kIpPath, "-n", server, "link", "add", "eth0", "type", "veth", "peer", "name", "server", "netns", router},
      {kIpPath, "-n", client, "address", "add", "192.0.2.2/24", "dev", "eth0"},
      {kIpPath, "-n", router, "address", "add", "192.0.2.1/24", "dev", "client"},
      {kIpPath, "-n", router, "address", "add", "198.51.100.1/24", "dev", "server"},
      {kIpPath, "-n", server, "address", "add", "198.51.100.2/24", "dev", "eth0"},
      {kIpPath, "-n", client, "link", "set", "eth0", "up"},
      {kIpPath, "-n", router, "link", "set", "client", "up"},
      {kIpPath, "-n", router, "link", "set", "server", "up"},
      {kIpPath, "-n", server, "link", "set", "eth0", "up"},
      {kIpPath, "-n", client, "route", "add", "default", "via", "192.0.2.1"},
      {kIpPath, "-n", server, "route", "add", "default", "via", "198.51.100.1"},
      {kIpPath, "netns", "exec", router, "/usr/sbin/sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
  };
  for (const auto& step : steps) {
    if (!Run(step)) return;
  }
}

RoutedNamespaces::~RoutedNamespaces() {
  for (const std::string& name : made_) DeleteNamespace(name);
}

bool RoutedNamespaces::Run(std::vector<std::string> argv) {
  failure_ = RunSetupStep(argv);
  return failure_.empty();
}

// The far end of the link is up but has another hardware address, so it
// drops every frame; the permanent neighbour entry spares the address
// resolution that would otherwise fail after a few seconds.
BlackHoleNamespace::BlackHoleNamespace() : name_(UniqueNamespacePrefix() + "black-hole") {
  failure_ = RunSetupStep({kIpPath, "netns", "add", name_});
  if (!failure_.empty()) return;
  // From here on the destructor has a namespace to delete, even if a step below fails.
  made_ = true;
  // nodad skips duplicate address detection, so the address is usable at once instead of staying
  // tentative for a while.
  const std::vector<std::vector<std::string>> steps = {
      {kIpPath, "-n", name_, "link", "set", "lo", "up"},
      {kIpPath, "-n", name_, "link", "add", "hole", "type", "veth", "peer", "name", "sink"},
      {kIpPath, "-n", name_, "link", "set", "hole", "up"},
      {kIpPath, "-n", name_, "link", "set", "sink", "up"},
      {kIpPath, "-n", name_, "-6", "address", "add", "2001:db8:1::1/64", "dev", "hole", "nodad"},
      {kIpPath, "-n", name_, "-6", "neigh", "add", kBlackHoleIP, "lladdr", "00:00:5e:00:53:01", "dev", "hole", "nud",
       "permanent"},
  };
  for (const auto& step : steps) {
    failure_ = RunSetupStep(step);
    if (!failure_.empty()) return;
  }
}

BlackHoleNamespace::~BlackHoleNamespace() {
  if (made_) DeleteNamespace(name_);
}

std::vector<std::string> RoutedNamespaces::In(const std::string& name) { return {kIpPath, "netns", "exec", name}; }

EnteredNamespace::EnteredNamespace(const std::string& name) {
  // A network namespace belongs to a thread, so this reads thread-self; /proc/self would give the
  // main thread's.
  original_ = OpenOrThrow("/proc/thread-self/ns/net");
  int target = OpenOrThrow("/run/netns/" + name);
  int entered = ::setns(target, CLONE_NEWNET);
  int error = errno;
  ::close(target);
  // A constructor that throws gets no destructor call, so original_ has to be closed here.
  if (entered != 0) {
    ::close(original_);
    throw std::system_error(error, std::generic_category(), "setns " + name);
  }
}

// Must run on the thread that made the object, since setns moves only its caller.
EnteredNamespace::~EnteredNamespace() {
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

}  // namespace corvane::testing
