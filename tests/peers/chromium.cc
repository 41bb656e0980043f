/*
 * Launches a separate headless Chromium process for each page load, with a command line and
 * profile directory fixed at construction and shared by all loads of one object. The destructor
 * deletes that directory. A helper trims the browser's standard error for use in failure messages.
 */
#include "peers/chromium.h"

#include <stdlib.h>

#include <cerrno>
#include <sstream>
#include <system_error>

namespace corvane::testing {

namespace {

std::filesystem::path NewProfileDirectory() {
  std::string name = (std::filesystem::temp_directory_path() / "corvane-chromium-XXXXXX").string();
  // The six X's are overwritten in place, so afterwards the string holds the real path.
  if (::mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return name;
}

}  // namespace

// The profile must stay declared ahead of the arguments, which read its path while being
// initialised.
HeadlessChromium::HeadlessChromium(const std::string& proxy_url, const std::string& trusted_key_pin)
    : profile_(NewProfileDirectory()),
      argv_{kChromiumPath, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile_.string(), "--proxy-server=" + proxy_url,
            // Without this Chromium reaches loopback names directly.
            "--proxy-bypass-list=<-loopback>",
            // The proxy's own address is the one thing Chromium may reach.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--ignore-certificate-errors-spki-list=" + trusted_key_pin} {}

HeadlessChromium::~HeadlessChromium() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(profile_, ignored);
}

ProcessOutcome HeadlessChromium::DumpDOM(const std::string& url, std::chrono::milliseconds limit) {
  // A copy, so one call's URL does not linger in the next call's arguments.
  std::vector<std::string> argv = argv_;
  argv.insert(argv.end(), {"--dump-dom", url});
  return RunProcess(argv, limit);
}

std::string ChromiumDiagnostics(const std::string& err) {
  constexpr size_t kKeep = 2000;
  std::istringstream lines(err);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("dbus") == std::string::npos) kept += line + "\n";
  }
  // Cutting after the filter means dropped lines use up none of the limit; 2500 kept characters
  // become "..." and the last 2000.
  return kept.size() <= kKeep ? kept : "..." + kept.substr(kept.size() - kKeep);
}

}  // namespace corvane::testing
