#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "transport/connection.h"

namespace corvane::socksproxy {

// The bytes of a client's greeting and request, taken in the pieces the
// protocol names and read from the connection only when more are needed.
// Whatever was read beyond the request stays for the tunnel.
class HeadReader {
 public:
  HeadReader(transport::StreamConn& conn, boost::beast::flat_buffer received)
      : conn_(conn), buffer_(std::move(received)) {}

  // The next `n` bytes, valid until the next call. A client that ends its
  // side first fails with ErrEOF or ErrUnexpectedEOF.
  Task<Result<ConstBytes>> Next(size_t n);
  // The bytes before the next zero byte, which is taken too; more than
  // `limit` of them fails.
  Task<Result<ConstBytes>> UntilZero(size_t limit);
  // Whether the client sent bytes beyond what was taken.
  bool HasRest() const { return buffer_.size() > taken_; }
  // The buffer holding what the client sent beyond what was taken, for a
  // watch that may add to it.
  boost::beast::flat_buffer& Rest();
  std::vector<uint8_t> TakeRest();

 private:
  // Drops what earlier calls handed out.
  void DropTaken();
  // Reads once more from the connection.
  Task<Error> ReadMore();
  ConstBytes Buffered() const;

  transport::StreamConn& conn_;
  boost::beast::flat_buffer buffer_;
  size_t taken_ = 0;
};

}  // namespace corvane::socksproxy
