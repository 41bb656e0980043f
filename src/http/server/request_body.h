#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <functional>

#include "core/io.h"
#include "http/bounded_parser.h"
#include "transport/async_stream.h"

namespace corvane::http {

// Reads a request body out of the parser that read its head.
class RequestBodyReader final : public Reader {
 public:
  // `at_end` runs once the whole body has been read.
  RequestBodyReader(transport::StreamConnAsyncStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                    std::function<void()> at_end)
      : stream_(stream), buffer_(buffer), parser_(parser), at_end_(std::move(at_end)) {}

  // Runs `before` ahead of the first read of the body: a client that asked
  // whether to send it ("Expect: 100-continue") is told to go on only once
  // the body is wanted.
  void BeforeFirstRead(std::function<Task<void>()> before) { before_first_read_ = std::move(before); }

  Task<IoResult> Read(Bytes out) override;

 private:
  transport::StreamConnAsyncStream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::function<void()> at_end_;
  std::function<Task<void>()> before_first_read_;
};

}  // namespace corvane::http
