#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>

namespace corvane::http {

// A request-target as the server reads it.
struct RequestTarget {
  // The target as a URL; its host is empty for origin form and for anything
  // that is not a URL with one.
  boost::urls::url url;
  // The path and query exactly as sent ("/" when there is no path), without
  // a fragment: what a destination is asked for.
  std::string origin_form;
};

// Reads `target`, which the request line's parser has already cleared of
// control bytes and spaces. Browsers send characters that RFC 3986 leaves
// out of a path or query unescaped ("?a[]=1", "?q=a|b", "?q={x}", a "%"
// not followed by two hex digits): those are accepted. The URL is parsed from
// a copy with them escaped, so the scheme and authority keep the strict
// grammar, while `origin_form` keeps them as they came. A target starting
// with "/" is origin form even when it starts with "//".
RequestTarget ReadRequestTarget(std::string_view target);

}  // namespace corvane::http
