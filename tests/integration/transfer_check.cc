/*
 * Runs curl as a child process through the proxy and compares what it prints with the origin's
 * pattern, so a failure shows either in curl's exit status or in the bytes.
 */
#include "integration/transfer_check.h"

#include <gtest/gtest.h>

#include "support/temp_file.h"

namespace corvane::testing {

using namespace std::chrono_literals;

ProcessOutcome CurlThrough(const StartedProxy& proxy, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "60", "-x", proxy.URL()};
  argv.insert(argv.end(), args.begin(), args.end());
  // curl gives up at 60 seconds, before this limit, so a stall normally ends with curl's own
  // message.
  return RunProcess(argv, 90s);
}

void ExpectByteIdenticalTransfers(const StartedProxy& proxy, const TestOrigin& origin, size_t large) {
  for (size_t size : {size_t{1000}, large}) {
    std::string path = "/bytes/" + std::to_string(size);
    auto tunnelled = CurlThrough(proxy, {"-p", origin.URL(path)});
    EXPECT_EQ(tunnelled.exit_status, 0) << tunnelled.err;
    EXPECT_TRUE(tunnelled.out == TestOrigin::Pattern(size)) << "CONNECT download of " << size << " bytes differs";
    auto forwarded = CurlThrough(proxy, {origin.URL(path)});
    EXPECT_EQ(forwarded.exit_status, 0) << forwarded.err;
    EXPECT_TRUE(forwarded.out == TestOrigin::Pattern(size)) << "forwarded download of " << size << " bytes differs";
  }
  std::string body = TestOrigin::Pattern(large);
  // With the default size this is offset 33554432.
  body[large / 2] = 'X';  // not a repeat of the pattern alone
  TempFile upload(body);
  auto echoed = CurlThrough(proxy, {"-p", "--data-binary", "@" + upload.Path(), origin.URL("/echo")});
  EXPECT_EQ(echoed.exit_status, 0) << echoed.err;
  // Only the tail is compared, since output may precede the echoed body. A plain boolean keeps a
  // mismatch from printing 64 MiB.
  EXPECT_TRUE(echoed.out.size() >= body.size() && echoed.out.ends_with(body)) << "upload differs";
}

}  // namespace corvane::testing
