/*
 * Builds close errors and reads their code back out. newCloseError puts the number in an error
 * code of a private category and wraps it under a readable message. CloseCode then searches an
 * error and its causes for that category, so the message text is never parsed.
 */
#include "transport/websocket/close_error.h"

#include <string>
#include <system_error>

namespace corvane::websocket {

namespace {
// Carries the code inside a close error, so CloseCode finds it through any
// wrapping.
class closeCodeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket close"; }
  std::string message(int code) const override { return "close " + std::to_string(code); }
};

// Error categories compare by address, so CloseCode recognises a code only because this one
// instance is shared.
const std::error_category& closeCategory() {
  static const closeCodeCategory category;
  return category;
}

std::string_view codeName(int code) {
  switch (code) {
    case 1000:
      return "normal closure";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status received";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
    default:
      return {};
  }
}
}  // namespace

Error newCloseError(int code, std::string_view text, Error cause) {
  std::string message = fmt::format("websocket: close {}", code);
  // Code 1000 with text "bye" reads "websocket: close 1000 (normal closure): bye"; a code without
  // a name, such as 4000, gets no parentheses.
  if (std::string_view name = codeName(code); !name.empty()) message += fmt::format(" ({})", name);
  if (!text.empty()) message += fmt::format(": {}", text);
  if (cause) message += fmt::format(": {}", cause);
  // The code goes in ahead of the cause, which may carry a close code of its own.
  std::vector<Error> causes{Error::FromCode(std::error_code(code, closeCategory()))};
  if (cause) causes.push_back(std::move(cause));
  return Error::Wrap(std::move(message), std::move(causes));
}

std::optional<int> CloseCode(const Error& err) {
  if (!err) return std::nullopt;
  if (err.Code().category() == closeCategory()) return err.Code().value();
  // Depth first: the first close code met wins.
  for (const Error& cause : err.Causes()) {
    if (auto code = CloseCode(cause)) return code;
  }
  return std::nullopt;
}

}  // namespace corvane::websocket
