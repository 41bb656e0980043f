#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <memory>

#include "core/asio.h"
#include "transport/connection.h"

namespace corvane::transport {

// The error_code a StreamConn failure becomes at the Asio boundary: end of
// stream is Asio's eof, a system error keeps its code, anything else is
// reported as a transport failure whose Error is kept by the adapter.
boost::system::error_code ToErrorCode(const Error& err);
const boost::system::error_category& TransportErrorCategory();

// Presents a StreamConn as an Asio AsyncReadStream/AsyncWriteStream, so
// Beast and asio::ssl run over any chain. Errors that have no system code are
// kept in LastError() so the caller can report the original text.
class StreamConnAsyncStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  StreamConnAsyncStream(executor_type executor, StreamConnPtr conn)
      : executor_(std::move(executor)), conn_(std::move(conn)), last_error_(std::make_shared<Error>()) {}

  executor_type get_executor() const noexcept { return executor_; }
  const StreamConnPtr& Conn() const { return conn_; }
  // The Error behind the most recent failed operation.
  const Error& LastError() const { return *last_error_; }
  // Turns an error_code reported by this stream (or a layer above it) back
  // into the Error it stands for.
  Error ErrorFor(const boost::system::error_code& ec) const;

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return Initiate<true>(FirstBuffer<boost::asio::mutable_buffer>(buffers), std::forward<Token>(token));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return Initiate<false>(FirstBuffer<boost::asio::const_buffer>(buffers), std::forward<Token>(token));
  }

 private:
  template <typename Buffer, typename Sequence>
  static Buffer FirstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  template <bool kRead, typename Buffer, typename Token>
  auto Initiate(Buffer buffer, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Buffer buffer) {
          // The coroutine takes its inputs as parameters: captures of a
          // lambda would die with the lambda when this initiation returns.
          auto work = [](StreamConnPtr conn, Buffer buffer) -> Task<IoResult> {
            if constexpr (kRead) {
              co_return co_await conn->Read(Bytes(static_cast<uint8_t*>(buffer.data()), buffer.size()));
            } else {
              co_return co_await conn->Write(ConstBytes(static_cast<const uint8_t*>(buffer.data()), buffer.size()));
            }
          };
          boost::asio::co_spawn(executor_, work(conn_, buffer),
                                [handler = std::move(handler), last_error = last_error_](std::exception_ptr failure,
                                                                                         IoResult result) mutable {
                                  if (failure) std::rethrow_exception(failure);
                                  if (result.err) *last_error = result.err;
                                  std::move(handler)(ToErrorCode(result.err), result.n);
                                });
        },
        token, buffer);
  }

  executor_type executor_;
  StreamConnPtr conn_;
  std::shared_ptr<Error> last_error_;
};

}  // namespace corvane::transport
