#pragma once

#include <boost/beast/http/fields.hpp>

namespace corvane::httpproxy {

// Copies `from` into `to`, every value in order, leaving out the fields that
// belong to one connection only (Connection and the fields it names,
// Keep-Alive, every Proxy-* field, TE, Trailer, Transfer-Encoding, Upgrade) and
// "Transport", which can carry a key and must not reach a third party.
void CopyEndToEndFields(const boost::beast::http::fields& from, boost::beast::http::fields& to);

}  // namespace corvane::httpproxy
