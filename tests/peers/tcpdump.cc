/*
 * Runs tcpdump as a child process and turns its printed lines into TCP segments. The constructor
 * reads until tcpdump announces that it is listening; packets sent before that may be missed.
 * ReadUntil then parses line by line on the caller's thread, keeping every line in printed_ but
 * just the parsed ones in segments_.
 */
#include "peers/tcpdump.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace corvane::testing {

namespace {

template <typename T>
std::optional<T> NumberAfter(std::string_view line, std::string_view marker, bool last = false) {
  size_t at = last ? line.rfind(marker) : line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  T value{};
  // Parsing stops at the first non-digit, so "7:107" gives 7. No digits, or a number too large for
  // T, gives nullopt.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// "IP 192.0.2.2.41234 > 198.51.100.2.80: Flags [P.], seq 7:107, ack 1, win
// 502, options [...], length 100", as printed with -t -nn -S.
std::optional<CapturedSegment> ParseSegment(std::string_view line) {
  if (!line.starts_with("IP ")) return std::nullopt;
  std::string_view source = line.substr(3, line.find(" > ") - 3);
  size_t flags_at = line.find("Flags [");
  size_t flags_end = line.find(']', flags_at);
  // The port follows the last dot: "192.0.2.2.41234" gives 41234.
  auto port = NumberAfter<uint16_t>(source, ".", true);
  // A bare ACK is printed without a sequence number, so it yields nullopt and is not recorded.
  auto seq = NumberAfter<uint32_t>(line, ", seq ");
  auto length = NumberAfter<uint32_t>(line, ", length ", true);
  if (flags_at == std::string_view::npos || flags_end == std::string_view::npos || !port || !seq || !length) {
    return std::nullopt;
  }
  flags_at += std::string_view("Flags [").size();
  return CapturedSegment{*port, std::string(line.substr(flags_at, flags_end - flags_at)), *seq, *length};
}

}  // namespace

TcpdumpCapture::TcpdumpCapture(std::vector<std::string> launcher, const std::string& interface,
                               const std::string& filter) {
  // tcpdump says on standard error when it listens; join it to the output.
  std::vector<std::string> argv = std::move(launcher);
  // The shell receives tcpdump's path as $0 and the options as "$@", so the filter stays one
  // argument, and exec puts tcpdump in the shell's place. -l flushes every line into the pipe, and
  // -t drops the timestamp so that lines start with "IP ".
  argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kTcpdumpPath, "-i", interface, "-l", "-nn", "-S",
                           "-t", "--immediate-mode", filter});
  process_ = std::make_unique<ChildProcess>(argv);
  // The 20 seconds apply to each line, not to the whole start.
  while (auto line = process_->ReadLine(std::chrono::seconds(20))) {
    printed_ += *line + "\n";
    if (line->starts_with("listening on")) {
      ready_ = true;
      break;
    }
  }
}

bool TcpdumpCapture::ReadUntil(const std::function<bool(const CapturedSegment&)>& done,
                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = process_->ReadLine(left);
    if (!line) return false;
    printed_ += *line + "\n";
    auto segment = ParseSegment(*line);
    if (!segment) continue;
    // Stored before done is asked, so the segment that satisfied it is the last in Segments().
    segments_.push_back(*segment);
    if (done(*segment)) return true;
  }
}

}  // namespace corvane::testing
