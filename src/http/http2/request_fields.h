#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/client/conn.h"

namespace corvane::http {

struct Http2Field {
  std::string name;
  std::string value;
};

// The header block of a request in HTTP/2: the pseudo-fields (":authority"
// from the Host the URL names, ":path" from its path and query), then the
// caller's fields with lower-case names. Fields that only mean something to
// an HTTP/1.1 connection are left out, and so are those the client writes
// itself: Host, Content-Length (from `body_length`, when known) and Trailer.
std::vector<Http2Field> Http2RequestFields(const RequestHead& head, std::optional<uint64_t> body_length);

}  // namespace corvane::http
