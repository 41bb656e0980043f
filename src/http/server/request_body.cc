#include "http/server/request_body.h"

#include <boost/beast/http/read.hpp>

namespace corvane::http {

namespace bhttp = boost::beast::http;

Task<IoResult> RequestBodyReader::Read(Bytes out) {
  if (parser_.is_done()) {
    if (at_end_) std::exchange(at_end_, nullptr)();
    co_return IoResult{0, ErrEOF()};
  }
  if (out.empty()) co_return IoResult{};
  if (before_first_read_) {
    auto before = std::exchange(before_first_read_, nullptr);
    co_await before();
  }
  auto& body = parser_.get().body();
  body.data = out.data();
  body.size = out.size();
  auto [ec, ignored] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kUseTuple);
  size_t n = out.size() - body.size;
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) co_return IoResult{n, ec == bhttp::error::end_of_stream ? ErrUnexpectedEOF() : stream_.ErrorFor(ec)};
  co_return IoResult{n, {}};
}

}  // namespace corvane::http
