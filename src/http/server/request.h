#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/io.h"

namespace corvane::http {

// A request as the server hands it to a handler.
struct Request {
  std::string method;
  std::string target;    // the request-target exactly as sent
  boost::urls::url url;  // the target parsed; its host is empty for origin form
  std::string host;      // the authority for CONNECT, else the Host field
  boost::beast::http::fields header;
  std::shared_ptr<Reader> body;         // EOF at the end of the body; never null
  bool has_body = false;                // a declared length above zero, or chunked
  Context ctx = Context::Background();  // ends when the handler returns
};

}  // namespace corvane::http
