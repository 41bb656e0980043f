#include "transport/shadowsocks/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace corvane::shadowsocks {

Error OpenSSLError(std::string_view operation) {
  // The first entry is the root cause; later ones only add context.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(fmt::format("{} failed", operation));
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return Error::New(text);
}

}  // namespace corvane::shadowsocks
