#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace corvane::testing {

inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

// Headless Chromium as a proxy client, with a fresh profile removed with the
// object. Every request goes through `proxy_url`, loopback names included,
// and Chromium resolves no host name itself, so a page loads only through
// the proxy. A server certificate whose key has `trusted_key_pin` (see
// ServerKeyPin) is accepted.
class HeadlessChromium {
 public:
  HeadlessChromium(const std::string& proxy_url, const std::string& trusted_key_pin);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Loads `url` and prints its DOM to standard output once loaded. A page
  // that fails to load prints nothing and leaves a line on standard error.
  ProcessOutcome DumpDOM(const std::string& url, std::chrono::milliseconds limit);

 private:
  std::filesystem::path profile_;
  std::vector<std::string> argv_;
};

// Chromium's standard error less its lines about the missing system message
// bus, which bury the few that explain a failure; at most the last 2000
// characters of it.
std::string ChromiumDiagnostics(const std::string& err);

}  // namespace corvane::testing
