/*
 * Filters header fields for relaying in two passes: the first collects the names that Connection
 * lists, the second copies the fields that neither those names nor the fixed rules exclude.
 */
#include "httpproxy/hop_by_hop.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <string_view>
#include <vector>

namespace corvane::httpproxy {

namespace {

constexpr std::array<std::string_view, 7> kConnectionOnly = {
    "Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding", "Upgrade", "Transport",
};

// Every "Proxy-" field is meant for this proxy (its credentials, its
// connection), never for the destination.
bool ForThisProxy(std::string_view name) {
  constexpr std::string_view kPrefix = "Proxy-";
  return name.size() >= kPrefix.size() && boost::beast::iequals(name.substr(0, kPrefix.size()), kPrefix);
}

// Names compare without regard to case: with "Connection: close, X-Trace", a field "x-trace" is
// dropped as well.
bool Listed(std::string_view name, const std::vector<std::string_view>& named) {
  auto same = [name](std::string_view other) { return boost::beast::iequals(name, other); };
  return ForThisProxy(name) || std::any_of(kConnectionOnly.begin(), kConnectionOnly.end(), same) ||
         std::any_of(named.begin(), named.end(), same);
}

}  // namespace

void CopyEndToEndFields(const boost::beast::http::fields& from, boost::beast::http::fields& to) {
  // These views point into `from`, which must stay unchanged while they are in use.
  std::vector<std::string_view> named;
  // Fields of equal name sit next to each other, so this walk reaches repeated Connection fields
  // too.
  for (auto it = from.find(boost::beast::http::field::connection); it != from.end() && it->name() == boost::beast::http::field::connection; ++it) {
    for (auto token : boost::beast::http::token_list(it->value())) named.emplace_back(token.data(), token.size());
  }
  for (const auto& field : from) {
    // `insert` keeps repeated fields such as Set-Cookie apart, where `set` would replace the
    // earlier value.
    if (!Listed(field.name_string(), named)) to.insert(field.name_string(), field.value());
  }
}

}  // namespace corvane::httpproxy
