#include "http/client/redirect.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "transport/lookup/this_machine.h"

namespace corvane::http {

namespace bhttp = boost::beast::http;
namespace urls = boost::urls;

namespace {

// Location values in the wild carry spaces and raw UTF-8 that a strict
// URI parser refuses; escape those bytes rather than fail the request.
std::string EscapeLoosely(std::string_view location) {
  static constexpr std::string_view kUnsafe = "\"<>\\^`{|} ";
  std::string escaped;
  for (unsigned char c : location) {
    if (c < 0x20 || c >= 0x7f || kUnsafe.find(static_cast<char>(c)) != std::string_view::npos) {
      escaped += fmt::format("%{:02X}", c);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

Result<urls::url> ResolveLocation(const urls::url& base, std::string_view location) {
  std::string escaped = EscapeLoosely(location);
  auto reference = urls::parse_uri_reference(escaped);
  if (!reference)
    return Fail(Errorf("failed to parse Location header {:?}: {}", location, reference.error().message()));
  urls::url resolved;
  auto done = urls::resolve(base, *reference, resolved);
  if (!done) return Fail(Errorf("failed to resolve Location header {:?}: {}", location, done.error().message()));
  resolved.remove_fragment();
  return resolved;
}

bool SameSite(const std::string& first_host, const std::string& host) {
  std::string first = boost::algorithm::to_lower_copy(first_host);
  std::string next = boost::algorithm::to_lower_copy(host);
  return next == first || boost::algorithm::ends_with(next, "." + first);
}

// localhost, or an IP literal of this machine.
bool NamesThisMachine(const std::string& host) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  return ec ? transport::IsLocalhost(host) : transport::IsThisMachine(ip);
}

void DropCredentials(bhttp::fields& header) {
  for (auto name : {"Authorization", "WWW-Authenticate", "Cookie", "Cookie2"}) header.erase(name);
}

// Fields that describe a body the next request no longer has.
void DropBodyFields(bhttp::fields& header) {
  for (auto name : {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"}) header.erase(name);
}

}  // namespace

Result<std::optional<ClientRequest>> RedirectRequest(const ClientRequest& request, const ClientResponse& response,
                                                     const std::string& first_host) {
  std::string method = request.method;
  switch (response.status) {
    case 301:
    case 302:
    case 303:
      if (method != "GET" && method != "HEAD") method = "GET";
      break;
    case 307:
    case 308:
      if (request.body) return std::optional<ClientRequest>();
      break;
    default:
      return std::optional<ClientRequest>();
  }
  auto location = response.header[bhttp::field::location];
  if (location.empty()) return std::optional<ClientRequest>();
  auto url = ResolveLocation(request.url, location);
  if (!url) return Fail(url.error());

  // Only whoever asked for the first URL may send a request to this machine:
  // a destination that redirects there would hand a page, under its own
  // origin, what services listening only on this machine's loopback answer.
  if (NamesThisMachine(url->host_address()) && !NamesThisMachine(first_host)) {
    return Fail(transport::ErrResolvesToThisMachine());
  }

  // The target given for the first request was that URL's, not this one's.
  ClientRequest next{method, std::move(*url), request.header, nullptr, std::nullopt, {}};
  if (request.body || method != request.method) DropBodyFields(next.header);
  if (!SameSite(first_host, next.url.host_address())) DropCredentials(next.header);
  return std::optional<ClientRequest>(std::move(next));
}

}  // namespace corvane::http
