#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.h"

namespace corvane::testing {

// What a client saw of a forwarded download of the test origin's
// Pattern(size).
struct DownloadSeen {
  unsigned status = 0;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // The response ended where its framing says it ends.
  bool complete = false;
  uint64_t body = 0;
  // How many leading body bytes are the origin's pattern.
  uint64_t pattern = 0;
  // The first bytes after those (a proxy may end a cut chunked body with a
  // note of its own).
  std::string after_pattern;
  // Why reading stopped short of the end, if it did.
  std::string failure;
};

// An absolute-URL GET through the proxy, read with Beast's parser and checked
// against the origin's pattern piece by piece, never held whole.
class ForwardedDownload {
 public:
  explicit ForwardedDownload(const asio::any_io_executor& executor) : socket_(executor) {}

  // Connects to the proxy and asks it for `path` at `origin` ("host:port").
  // A small window keeps the proxy from running far ahead of this client's
  // reads.
  Task<void> Request(uint16_t proxy_port, const std::string& origin, const std::string& path, bool small_window);
  // Reads until at least `bytes` body bytes have arrived, or to the end of
  // the response or of the connection.
  Task<void> Read(uint64_t bytes = UINT64_MAX);
  // Leaves at once: with an orderly close, or with a reset.
  void Vanish(bool reset);

  const DownloadSeen& Seen() const { return seen_; }

 private:
  void Check(const char* data, size_t size);

  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser_;
  std::vector<char> piece_ = std::vector<char>(64 * 1024);
  bool head_read_ = false;
  DownloadSeen seen_;
};

// A download either arrived whole, or visibly cut: its framing unfinished and
// everything before the cut as the origin sent it. A complete-looking
// response that is short is the one outcome a client cannot detect.
::testing::AssertionResult WholeOrVisiblyCut(const DownloadSeen& seen, uint64_t size);

}  // namespace corvane::testing
