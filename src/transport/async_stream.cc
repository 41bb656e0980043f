/*
 * Carries Errors across Asio's error_code interface. An Error with no system code becomes value 1
 * in a category of its own, and ErrorFor recognises that category and returns the Error kept by
 * the stream.
 */
#include "transport/async_stream.h"

#include <boost/asio/error.hpp>

namespace corvane::transport {

namespace {
class TransportCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.transport"; }
  std::string message(int) const override { return "transport failure"; }
};
}  // namespace

const boost::system::error_category& TransportErrorCategory() {
  // Categories without an id compare by address, so sharing one instance is what makes the check
  // in ErrorFor match.
  static const TransportCategory category;
  return category;
}

boost::system::error_code ToErrorCode(const Error& err) {
  if (!err) return {};
  if (err.SameAs(ErrEOF())) return boost::asio::error::eof;
  if (std::error_code code = err.Code()) return boost::system::error_code(code);
  return boost::system::error_code(1, TransportErrorCategory());
}

Error StreamConnAsyncStream::ErrorFor(const boost::system::error_code& ec) const {
  if (!ec) return {};
  if (ec.category() == TransportErrorCategory() && *last_error_) return *last_error_;
  return FromBoost(ec);
}

}  // namespace corvane::transport
