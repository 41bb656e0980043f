// Runs the built corvane-helper the way the parent application does and
// checks what it prints on each stream and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/started_proxy.h"

namespace corvane::testing {
namespace {

using boost::asio::ip::tcp;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Kept in full because the tests compare the whole of stderr; changing a flag's name, help text or
// default in the helper means changing it here too.
const std::string kStartUsage =
    "Usage of start:\n"
    "  -access-key string\n"
    "    \tCorvane access key (e.g., ss://...) or transport string\n"
    "  -listen string\n"
    "    \tLocal proxy listen address (default \"127.0.0.1:1088\")\n"
    "  -parent-pid int\n"
    "    \tOptional parent PID; exit if parent terminates\n";

const std::string kStatusUsage =
    "Usage of status:\n"
    "  -listen string\n"
    "    \tAddress to check (host:port) (default \"127.0.0.1:1088\")\n";

const std::string kValidateUsage =
    "Usage of validate:\n"
    "  -access-key string\n"
    "    \tCorvane access key (e.g., ss://...) or transport string\n"
    "  -timeout duration\n"
    "    \tValidation timeout (default 6s)\n";

// The output fields are matchers so that a row can demand the exact text with Eq or, where the end
// of a message is left open, only its beginning with StartsWith.
struct CommandCase {
  const char* label;
  // Arguments after the program itself; RunCases puts the helper's own command in front.
  std::vector<std::string> args;
  int exit_status;
  Matcher<const std::string&> out;
  Matcher<const std::string&> err;
};

// Runs the rows one after another, each in a new process, so no state inside the helper carries
// over from one row to the next.
void RunCases(const std::vector<CommandCase>& cases) {
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> argv = HelperCommand();
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOutcome outcome = RunProcess(argv, 30s);
    // A timeout leaves RunCases at once and skips the remaining rows, because the status and
    // output of an unfinished run would mean little. Only this function returns; the calling test
    // carries on after it.
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_THAT(outcome.out, c.out);
    EXPECT_THAT(outcome.err, c.err);
  }
}

// A missing or unknown command is a usage error with status 2 and a message on stderr. The bad
// word is escaped, so a quote or tab in it stays visible and the message keeps to one line.
TEST(HelperProcessTest, DispatchesOnTheCommandWord) {
  RunCases({
      {"no command", {}, 2, Eq(""), Eq("error: missing command. use: start|status|stop\n")},
      {"commands are case-sensitive", {"Start"}, 2, Eq(""), Eq("error: unknown command \"Start\"\n")},
      {"unknown word is quoted with escapes", {"st\"op\t"}, 2, Eq(""), Eq("error: unknown command \"st\\\"op\\t\"\n")},
      {"stop ignores its arguments", {"stop", "-nope", "extra"}, 0, Eq("STOP_NOT_IMPLEMENTED\n"), Eq("")},
  });
}

// Help that was asked for exits with 0, yet its text still goes to stderr, leaving stdout empty
// for callers that read results there.
TEST(HelperProcessTest, HelpPrintsEachCommandsUsage) {
  RunCases({
      {"start -h", {"start", "-h"}, 0, Eq(""), Eq(kStartUsage)},
      {"status -help", {"status", "-help"}, 0, Eq(""), Eq(kStatusUsage)},
      {"validate --help", {"validate", "--help"}, 0, Eq(""), Eq(kValidateUsage)},
  });
}

// Each message is followed by the usage of the command that was called, not of the others. In the
// bad duration row a key is present, but the flag error alone is reported because parsing fails
// first.
TEST(HelperProcessTest, FlagErrorsPrintTheMessageAndUsage) {
  RunCases({
      {"undefined flag",
       {"validate", "-nope"},
       2,
       Eq(""),
       Eq("flag provided but not defined: -nope\n" + kValidateUsage)},
      {"bad duration",
       {"validate", "-access-key", "ss://k", "-timeout", "abc"},
       2,
       Eq(""),
       Eq("invalid value \"abc\" for flag -timeout: time: invalid duration \"abc\"\n" + kValidateUsage)},
      {"bad integer",
       {"start", "-parent-pid=x"},
       2,
       Eq(""),
       Eq("invalid value \"x\" for flag -parent-pid: parse error\n" + kStartUsage)},
      {"missing value", {"status", "--listen"}, 2, Eq(""), Eq("flag needs an argument: -listen\n" + kStatusUsage)},
      {"bad syntax", {"start", "---listen"}, 2, Eq(""), Eq("bad flag syntax: ---listen\n" + kStartUsage)},
  });
}

// The two commands differ here. A missing or blank key gives status 2 from both, but a malformed
// one gives 1 with "INVALID:" from validate and 2 from start. A key that passes the format check
// but cannot be built gives 1 from both.
TEST(HelperProcessTest, RejectsMissingAndMalformedAccessKeys) {
  RunCases({
      {"validate without a key", {"validate"}, 2, Eq(""), Eq("error: --access-key is required\n")},
      {"start with a blank key", {"start", "-access-key", " \t "}, 2, Eq(""), Eq("error: --access-key is required\n")},
      {"validate with letters only",
       {"validate", "-access-key", "lettersonly"},
       1,
       Eq(""),
       Eq("INVALID: unrecognized format\n")},
      {"start with letters only",
       {"start", "-access-key=lettersonly"},
       2,
       Eq(""),
       Eq("invalid access key: unrecognized format\n")},
      // Passes the pre-check; the config registry knows no such scheme.
      {"validate with an unbuildable key",
       {"validate", "-access-key", "nosuchscheme:x"},
       1,
       Eq(""),
       StartsWith("INVALID: cannot create dialer: ")},
      {"start with an unbuildable key",
       {"start", "-access-key", "nosuchscheme:x"},
       1,
       Eq(""),
       StartsWith("error: could not create dialer: ")},
  });
}

// Each transport part's own build message reaches the user from both
// commands, and a password in the key never does.
TEST(HelperProcessTest, TransportPartsReportTheirOwnMessages) {
  // Each message is the whole of stderr after the command's prefix and is compared with Eq. In the
  // row whose key contains a password, any echo of that key would therefore fail the test.
  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {"socks5://user@127.0.0.1:1080", "password must be at least 1 byte"},
      {"socks5://:Hx7pQ2wZ9k@127.0.0.1:1080", "username must be at least 1 byte"},
      {"split:5 *2", "count is not a number: 5 "},
      {"split:1*2*3", "split format must be a comma-separated list of '[$COUNT*]$BYTES' (e.g. '100,5*2'). Got 1*2*3"},
      {"tlsfrag:x", "invalid tlsfrag option: x. It should be in tlsfrag:<number> format"},
      {"disorder:x", "disoder: could not parse splice position: parsing \"x\": invalid syntax"},
      {"disorder:-1", "disorder argument must be >= 0, got -1"},
      {"tls:alpn=h2", "unsupported option alpn"},
      {"tls:certname=a&CERTNAME=b&certname=c", "certName option must has one value, found 2"},
      {"ws:", "must specify tcp_path"},
      {"ws:tcp_path=/a&tcp_path=/b", "tcp_path option must has one value, found 2"},
      {"ws:tcp_path=/t&path=/x", "unsupported option path"},
  };
  // Each row becomes two runs, one per command, so the twelve keys start the helper 24 times. Both
  // runs carry the key as their label; the expected prefix tells which command failed.
  std::vector<CommandCase> commands;
  for (const auto& c : cases) {
    commands.push_back({c.key,
                        {"validate", "-access-key", c.key},
                        1,
                        Eq(""),
                        Eq(std::string("INVALID: cannot create dialer: ") + c.message + "\n")});
    commands.push_back({c.key,
                        {"start", "-access-key", c.key},
                        1,
                        Eq(""),
                        Eq(std::string("error: could not create dialer: ") + c.message + "\n")});
  }
  RunCases(commands);
}

// A loopback port with a listening socket; the kernel completes connects
// from its backlog, so nothing needs to accept.
class Listener {
 public:
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide. This constructor
  // opens, binds and starts listening in one step.
  Listener() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
};

// A loopback port that refuses connections: bound, so nobody else takes it,
// but not listening.
class RefusingPort {
 public:
  // Given an endpoint, the socket constructor opens and binds but does not listen, so a connect to
  // this port is refused.
  RefusingPort() : socket_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  std::string Port() const { return std::to_string(socket_.local_endpoint().port()); }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
};

// Both objects live until the test ends and so hold their ports while the helper runs.
// "NOT_RUNNING" is an answer rather than an error: it goes to stdout, and status 1 sets it apart
// from "RUNNING".
TEST(HelperProcessTest, StatusReportsWhetherSomethingListens) {
  Listener listener;
  RefusingPort refusing;
  RunCases({
      {"listening", {"status", "-listen", "127.0.0.1:" + listener.Port()}, 0, Eq("RUNNING\n"), Eq("")},
      {"refused", {"status", "--listen=127.0.0.1:" + refusing.Port()}, 1, Eq("NOT_RUNNING\n"), Eq("")},
  });
}

// The reachable row needs only a completed connect, since the listener never accepts or replies.
// The SOCKS5 row connects just as well but then waits for a reply, so only the 1s limit ends it,
// well inside the 30s that RunCases allows.
TEST(HelperProcessTest, ValidateDialsThroughTheKeysChain) {
  Listener listener;
  RefusingPort refusing;
  // The override part sends the dial to this local port, so the result depends on the listener and
  // not on an outside network.
  const std::string to_listener = "override:host=127.0.0.1&port=" + listener.Port();
  RunCases({
      {"reachable", {"validate", "-access-key", to_listener}, 0, Eq("VALID\n"), Eq("")},
      {"refused",
       {"validate", "-access-key", "override:host=127.0.0.1&port=" + refusing.Port()},
       1,
       Eq(""),
       StartsWith("INVALID: cannot connect: ")},
      // A SOCKS5 server that never answers holds validate no longer than its
      // time limit.
      {"silent SOCKS5 server",
       {"validate", "-timeout", "1s", "-access-key", "socks5://127.0.0.1:" + listener.Port()},
       1,
       Eq(""),
       Eq("INVALID: cannot connect: failed to read method server response: context deadline exceeded\n")},
      // The same reachable key fails once its time limit is already spent.
      {"no time",
       {"validate", "-timeout", "0s", "-access-key", to_listener},
       1,
       Eq(""),
       AllOf(StartsWith("INVALID:"), HasSubstr("context deadline exceeded"))},
  });
}

}  // namespace
}  // namespace corvane::testing
