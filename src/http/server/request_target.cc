#include "http/server/request_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace corvane::http {

namespace urls = boost::urls;

namespace {

// What RFC 3986 allows in a path or query besides escapes.
constexpr auto kPathAndQueryChars = urls::pchars + '/' + '?';

bool StartsEscape(std::string_view text, size_t at) {
  return text[at] == '%' && at + 2 < text.size() && urls::grammar::hexdig_chars(text[at + 1]) &&
         urls::grammar::hexdig_chars(text[at + 2]);
}

// `path_and_query` with every byte RFC 3986 leaves out of it escaped.
std::string EscapeForParsing(std::string_view path_and_query) {
  std::string escaped;
  escaped.reserve(path_and_query.size());
  for (size_t at = 0; at < path_and_query.size(); ++at) {
    char c = path_and_query[at];
    if (kPathAndQueryChars(c) || StartsEscape(path_and_query, at)) {
      escaped += c;
    } else {
      escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return escaped;
}

}  // namespace

RequestTarget ReadRequestTarget(std::string_view target) {
  // A fragment is never part of what is asked for.
  target = target.substr(0, target.find('#'));
  RequestTarget read;
  if (target.starts_with('/')) {
    std::string escaped = EscapeForParsing(target);
    if (auto url = urls::parse_origin_form(escaped)) read.url = *url;
    read.origin_form = target;
    return read;
  }
  // Absolute form: "scheme://authority" and then the path and query. No
  // authority holds a "/" or "?", so the first of them after "://" starts
  // the path.
  size_t authority = target.find("://");
  if (authority == std::string_view::npos) return read;
  size_t path = std::min(target.find_first_of("/?", authority + 3), target.size());
  std::string_view path_and_query = target.substr(path);
  std::string escaped = std::string(target.substr(0, path)) + EscapeForParsing(path_and_query);
  if (auto url = urls::parse_absolute_uri(escaped)) read.url = *url;
  read.origin_form = path_and_query.starts_with('/') ? std::string(path_and_query) : "/" + std::string(path_and_query);
  return read;
}

}  // namespace corvane::http
