/*
 * Runs curl as a separate process through the proxy and compares its captured output with the
 * origin's pattern, for downloads both tunnelled and forwarded, then for a tunnelled upload that
 * is echoed back. Mismatches are recorded as non-fatal, so the remaining transfers still run.
 */
#include "proxied_transfers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace corvane::testing {

namespace {

constexpr size_t kLargeBody = 64u << 20;

// A file with `data`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& data) {
    char name[] = "/tmp/corvane-upload-XXXXXX";
    // mkstemp replaces the X's in name with a unique suffix, so the path is copied only
    // afterwards.
    int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
    // The temporary stream closes at the end of this statement, so the data is written out before
    // curl opens the file.
    std::ofstream(path_, std::ios::binary) << data;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

ProcessOutcome CurlThrough(const StartedProxy& proxy, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "60", "-x", proxy.URL()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Longer than curl's own 60 s limit, so curl normally gives up first and reports why.
  return RunProcess(argv, std::chrono::seconds(90));
}

void ExpectByteIdenticalTransfers(const StartedProxy& proxy, const TestOrigin& origin) {
  for (size_t size : {size_t{1000}, kLargeBody}) {
    std::string path = "/bytes/" + std::to_string(size);
    auto tunnelled = CurlThrough(proxy, {"-p", origin.URL(path)});
    EXPECT_EQ(tunnelled.exit_status, 0) << tunnelled.err;
    EXPECT_TRUE(tunnelled.out == TestOrigin::Pattern(size)) << "CONNECT download of " << size << " bytes differs";
    auto forwarded = CurlThrough(proxy, {origin.URL(path)});
    EXPECT_EQ(forwarded.exit_status, 0) << forwarded.err;
    EXPECT_TRUE(forwarded.out == TestOrigin::Pattern(size)) << "forwarded download of " << size << " bytes differs";
  }
  std::string body = TestOrigin::Pattern(kLargeBody);
  body[12345] = 'X';  // not a repeat of the pattern alone
  TempFile upload(body);
  auto echoed = CurlThrough(proxy, {"-p", "--data-binary", "@" + upload.Path(), origin.URL("/echo")});
  EXPECT_EQ(echoed.exit_status, 0) << echoed.err;
  // Only the tail is compared, so output ahead of the echoed body is allowed.
  EXPECT_TRUE(echoed.out.size() >= body.size() && echoed.out.ends_with(body)) << "upload differs";
}

}  // namespace corvane::testing
