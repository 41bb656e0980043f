#pragma once

// What the kernel tells about a running process: its resident memory and its
// open descriptors, and this process's open-files limit. Header-only, so the
// benchmarks measure with the same code as the tests.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace corvane::testing {

// VmRSS of `pid` in KiB; -1 if it cannot be read.
inline long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The open descriptors of a process by kind.
struct OpenDescriptors {
  int sockets = 0;
  int pipes = 0;
  int others = 0;  // files, the event loop's own descriptors and the like
};

inline OpenDescriptors CountOpenDescriptors(pid_t pid) {
  OpenDescriptors count;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor closed since the listing has no link left: it no longer counts.
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    if (target.starts_with("socket:")) {
      ++count.sockets;
    } else if (target.starts_with("pipe:")) {
      ++count.pipes;
    } else {
      ++count.others;
    }
  }
  return count;
}

// Lets this process, and the processes it starts, open as many files as
// `tunnels` tunnels need, or as many as allowed: each tunnel holds two
// sockets in the proxy and two here (the client and the echoing
// destination). Raising the hard limit takes privilege. Returns how many
// tunnels the limit allows, at most `tunnels`.
inline int RaiseOpenFilesLimit(int tunnels) {
  constexpr rlim_t kSpareDescriptors = 64;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  rlim_t wanted = static_cast<rlim_t>(tunnels) * 2 + kSpareDescriptors;
  if (files.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur >= wanted) return tunnels;
  int allowed = static_cast<int>((files.rlim_cur - kSpareDescriptors) / 2);
  std::printf("open-files limit %llu allows %d of %d tunnels\n", static_cast<unsigned long long>(files.rlim_cur),
              allowed, tunnels);
  return allowed;
}

}  // namespace corvane::testing
