#include "http/server/request_framing.h"

namespace corvane::http {

namespace bhttp = boost::beast::http;

std::string_view FramingFault(const RequestParser& parser) {
  const auto& head = parser.get();
  size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1) return "too many Host headers";
  if (hosts == 0 && head.version() >= 11 && head.method_string() != "CONNECT") return "missing required Host header";
  if (head.count(bhttp::field::transfer_encoding) > 0) {
    if (head.version() < 11) return "Transfer-Encoding in an HTTP/1.0 request";
    // The parser takes the body as chunked only when chunked is the last coding.
    if (!parser.chunked()) return "unsupported transfer encoding";
  }
  return {};
}

}  // namespace corvane::http
