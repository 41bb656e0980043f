/*
 * Translates a request head into the field list of an HTTP/2 request. The pseudo-fields come
 * first, as the protocol requires, then the caller's fields that may be forwarded, then those the
 * client determines itself.
 */
#include "http/http2/request_fields.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <set>

namespace corvane::http {

namespace bhttp = boost::beast::http;

namespace {

// The connection-specific fields HTTP/2 forbids (RFC 9113, 8.2.2), with
// those the Connection field names as its options.
std::set<std::string> HopByHopFields(const bhttp::fields& header) {
  // With "Connection: close, X-Trace", the names "close" and "x-trace" join the set, so an X-Trace
  // field is dropped too.
  std::set<std::string> names = {"connection", "proxy-connection", "keep-alive", "transfer-encoding", "upgrade"};
  for (const auto& field : header) {
    if (field.name() != bhttp::field::connection) continue;
    for (auto option : bhttp::token_list(field.value()))
      names.insert(boost::algorithm::to_lower_copy(std::string(option)));
  }
  return names;
}

bool WrittenByClient(const std::string& name) {
  return name == "host" || name == "content-length" || name == "trailer";
}

}  // namespace

std::vector<Http2Field> Http2RequestFields(const RequestHead& head, std::optional<uint64_t> body_length) {
  std::vector<Http2Field> fields = {
      {":method", head.method}, {":scheme", "https"}, {":authority", head.host}, {":path", head.target}};
  if (head.header) {
    const std::set<std::string> hop_by_hop = HopByHopFields(*head.header);
    for (const auto& field : *head.header) {
      // HTTP/2 requires lowercase names, and both filters below compare against lowercase ones.
      std::string name = boost::algorithm::to_lower_copy(std::string(field.name_string()));
      // The caller's Host gives way to :authority, and Content-Length to the value derived from
      // body_length.
      if (WrittenByClient(name) || hop_by_hop.contains(name)) continue;
      // TE survives only as the one value HTTP/2 allows it.
      if (name == "te" && !boost::algorithm::iequals(field.value(), "trailers")) continue;
      fields.push_back({std::move(name), std::string(field.value())});
    }
  }
  if (head.accept_gzip) fields.push_back({"accept-encoding", "gzip"});
  // A known length of 0 is still sent as "0"; only an absent length leaves the field out.
  if (body_length) fields.push_back({"content-length", std::to_string(*body_length)});
  return fields;
}

}  // namespace corvane::http
