#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/io.h"

namespace corvane::http {

// What reading a request body fails with when the body breaks its own
// framing (a chunk size that is no number, say): the client's fault.
const Error& ErrMalformedRequestBody();

// A request as the server hands it to a handler.
struct Request {
  std::string method;
  std::string target;       // the request-target exactly as sent
  boost::urls::url url;     // the target read as a URL; its host is empty for origin form
  std::string origin_form;  // the target's path and query exactly as sent (not for CONNECT)
  std::string host;         // the authority for CONNECT, else the Host field
  boost::beast::http::fields header;
  std::shared_ptr<Reader> body;         // EOF at the end of the body; never null
  bool has_body = false;                // a declared length above zero, or chunked
  Context ctx = Context::Background();  // ends when the handler returns
};

}  // namespace corvane::http
