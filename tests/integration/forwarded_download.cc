/*
 * Downloads a body through the proxy over a plain socket, measuring it as it streams, then judges
 * the outcome. Request must come first; Read may then be called repeatedly, since parser, buffer
 * and counts carry over between calls. Each decoded piece passes through Check, which advances the
 * counts in seen_. A failure is recorded there rather than thrown, and WholeOrVisiblyCut turns the
 * record into a test result.
 */
#include "integration/forwarded_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>

#include "support/test_origin.h"
#include "support/tunnel_clients.h"

namespace corvane::testing {

namespace bhttp = boost::beast::http;

namespace {
// Enough of what follows the pattern to show a note, not a whole body.
constexpr size_t kAfterPatternKept = 256;
}  // namespace

Task<void> ForwardedDownload::Request(uint16_t proxy_port, const std::string& origin, const std::string& path,
                                      bool small_window) {
  boost::system::error_code ec;
  socket_.open(asio::ip::tcp::v4(), ec);
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (small_window && !ec) socket_.set_option(asio::socket_base::receive_buffer_size(16 * 1024), ec);
  if (!ec) std::tie(ec) = co_await socket_.async_connect(LoopbackEndpoint(proxy_port), kUseTuple);
  if (ec) {
    seen_.failure = "connect: " + ec.message();
    co_return;
  }
  std::string request = fmt::format("GET http://{}{} HTTP/1.1\r\nHost: {}\r\n\r\n", origin, path, origin);
  auto [write_ec, written] = co_await asio::async_write(socket_, asio::buffer(request), kUseTuple);
  if (write_ec) seen_.failure = "send: " + write_ec.message();
}

Task<void> ForwardedDownload::Read(uint64_t bytes) {
  // A failure sticks: after a failed Request or an earlier failed Read, this returns at once and
  // keeps the first reason.
  if (!seen_.failure.empty()) co_return;
  if (!head_read_) {
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser_, kUseTuple);
    if (ec) {
      seen_.failure = "head: " + ec.message();
      co_return;
    }
    head_read_ = true;
    const auto& head = parser_.get();
    seen_.status = head.result_int();
    seen_.chunked = parser_.chunked();
    if (auto length = head.find(bhttp::field::content_length); length != head.end()) {
      seen_.content_length = std::stoull(std::string(length->value()));
    }
  }
  // Each pass offers all of piece_ again, and the parser lowers body.size to the room left. A read
  // goes on until the piece is full or the message ends, so even Read(1) may take 64 KiB.
  while (!parser_.is_done() && seen_.body < bytes) {
    auto& body = parser_.get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, kUseTuple);
    // Counted before the error is looked at, so bytes that arrived ahead of a broken connection
    // still show in seen_.
    Check(piece_.data(), piece_.size() - body.size);
    // need_buffer only says that the piece is full; the next pass supplies room.
    if (ec && ec != bhttp::error::need_buffer) {
      seen_.failure = ec.message();
      co_return;
    }
  }
  seen_.complete = parser_.is_done();
}

void ForwardedDownload::Check(const char* data, size_t size) {
  // The pattern repeats the alphabet: any stretch of it starts within the
  // first 26 bytes of this.
  static const std::string kRepeats = TestOrigin::Pattern(26 + 64 * 1024);
  size_t same = 0;
  // Once a byte has differed, pattern stays behind body for good, and later pieces go straight to
  // after_pattern. If 100 bytes arrive after 65536 good ones and differ at index 40, pattern
  // becomes 65576 and body 65636.
  if (seen_.pattern == seen_.body) {
    // After 65536 bytes the comparison starts at offset 16, the remainder by 26.
    const char* expected = kRepeats.data() + seen_.body % 26;
    // Whole pieces are compared at once; only a piece that differs is
    // searched for where.
    same = std::memcmp(data, expected, size) == 0
               ? size
               : static_cast<size_t>(std::mismatch(data, data + size, expected).first - data);
    seen_.pattern += same;
  }
  size_t kept = std::min(size - same, kAfterPatternKept - seen_.after_pattern.size());
  seen_.after_pattern.append(data + same, kept);
  seen_.body += size;
}

void ForwardedDownload::Vanish(bool reset) {
  boost::system::error_code ignored;
  // Lingering for zero seconds makes the close send a reset and drop unsent data.
  if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

::testing::AssertionResult WholeOrVisiblyCut(const DownloadSeen& seen, uint64_t size) {
  std::string described = fmt::format(
      "status {}, {}, {} of {} body bytes, the first {} as the origin sent them, {}; read ended by \"{}\"", seen.status,
      seen.chunked ? "chunked" : fmt::format("Content-Length {}", seen.content_length.value_or(0)), seen.body, size,
      seen.pattern, seen.complete ? "complete" : "not complete", seen.failure);
  if (seen.status != 200) return ::testing::AssertionFailure() << "no 200 answer: " << described;
  if (seen.complete) {
    if (seen.body == size && seen.pattern == size) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a response that looks complete lacks part of the body: " << described;
  }
  // A missing Content-Length fails here too, as an empty optional differs from any size.
  if (!seen.chunked && seen.content_length != size) {
    return ::testing::AssertionFailure() << "a cut body must keep its true length or chunks: " << described;
  }
  // A cut chunked body may end in a note of the proxy's: a line of text
  // instead of the last chunk.
  bool only_note_after =
      seen.chunked && seen.body - seen.pattern == seen.after_pattern.size() && seen.after_pattern.ends_with('\n');
  // The note must fit in after_pattern entirely: 40 stray bytes ending in a newline pass, but of
  // 300 only 256 are kept, so the sizes differ and the check fails.
  if (seen.pattern != seen.body && !only_note_after) {
    return ::testing::AssertionFailure() << "the bytes before the cut are not the origin's: " << described
                                         << "; after them: " << seen.after_pattern;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace corvane::testing
