#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

inline constexpr const char* kIpPath = "/usr/sbin/ip";

// The start of the names of the namespaces one object makes: unique per
// process and call, so tests running side by side, or a leftover of a killed
// run, never share a name.
std::string UniqueNamespacePrefix();

// Runs one setup command: empty when it succeeded, else the command and what
// it printed.
std::string RunSetupStep(const std::vector<std::string>& argv);

// Deletes network namespace `name`, and with it its ends of any links.
void DeleteNamespace(const std::string& name);

// Three network namespaces made for one test and deleted with the object,
// even when the test fails: a client and a server on two subnets, joined by
// a router that forwards between them, so the client's packets to the server
// cross exactly one hop. Each has its loopback up; the client and the server
// route everything through the router.
//
//   client eth0 192.0.2.2/24 -- 192.0.2.1 router 198.51.100.1 -- 198.51.100.2/24 eth0 server
class RoutedNamespaces {
 public:
  static constexpr const char* kClientIP = "192.0.2.2";
  static constexpr const char* kServerIP = "198.51.100.2";
  // The server's side of its link, in the server namespace.
  static constexpr const char* kServerInterface = "eth0";

  RoutedNamespaces();
  ~RoutedNamespaces();
  RoutedNamespaces(const RoutedNamespaces&) = delete;
  RoutedNamespaces& operator=(const RoutedNamespaces&) = delete;

  // Empty once everything is set up; else the command that failed and what
  // it printed.
  const std::string& Failure() const { return failure_; }

  const std::string& Client() const { return names_[0]; }
  const std::string& Router() const { return names_[1]; }
  const std::string& Server() const { return names_[2]; }

  // The command line that runs a program inside namespace `name`; the
  // program follows.
  static std::vector<std::string> In(const std::string& name);

 private:
  bool Run(std::vector<std::string> argv);

  std::vector<std::string> names_;
  std::vector<std::string> made_;
  std::string failure_;
};

// One network namespace made for one test and deleted with the object, with
// its loopback up and one IPv6 address that never answers: packets to
// kBlackHoleIP leave on a link towards a hardware address that no interface
// has, and are lost without a word, so a connection attempt to it waits until
// it times out.
class BlackHoleNamespace {
 public:
  static constexpr const char* kBlackHoleIP = "2001:db8:1::2";

  BlackHoleNamespace();
  ~BlackHoleNamespace();
  BlackHoleNamespace(const BlackHoleNamespace&) = delete;
  BlackHoleNamespace& operator=(const BlackHoleNamespace&) = delete;

  // Empty once everything is set up; else the command that failed and what
  // it printed.
  const std::string& Failure() const { return failure_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
  std::string failure_;
};

// Moves the calling thread into network namespace `name` for the object's
// life. Sockets made meanwhile stay in that namespace after it ends.
class EnteredNamespace {
 public:
  explicit EnteredNamespace(const std::string& name);
  ~EnteredNamespace();
  EnteredNamespace(const EnteredNamespace&) = delete;
  EnteredNamespace& operator=(const EnteredNamespace&) = delete;

 private:
  int original_ = -1;
};

}  // namespace corvane::testing
