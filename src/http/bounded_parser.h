#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>

namespace corvane::http {

// Heads this large come from real clients and sites (long cookies and URLs);
// the library's default of 8 KiB turns them away.
inline constexpr uint32_t kHeadLimit = 1024 * 1024;

// A message parser that takes heads up to kHeadLimit and refuses a header
// field its field store cannot hold (a name or value near 64 KiB) with the
// header-limit error. The plain parser throws there, from inside the read,
// where nothing can catch it.
template <bool isRequest>
class BoundedParser final : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
 public:
  BoundedParser() { this->header_limit(kHeadLimit); }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    constexpr size_t kLargest = std::numeric_limits<uint16_t>::max() - 2;
    if (name_string.size() > kLargest || value.size() > kLargest) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

using RequestParser = BoundedParser<true>;
using ResponseParser = BoundedParser<false>;

}  // namespace corvane::http
