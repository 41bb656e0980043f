#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace corvane {

// An immutable error value; a default-constructed Error means success.
// Copies share the same underlying value, so sentinels are compared by
// identity. An error may wrap causes: Is() walks them, so a test against a
// wrapped sentinel still matches.
class Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // Wraps `causes`; the message is already formatted by the caller.
  static Error Wrap(std::string message, std::vector<Error> causes);
  // A system error keeps its system text and its code.
  static Error FromCode(std::error_code code);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;
  // The system code of this error itself (not of its causes); empty if none.
  std::error_code Code() const;

  // Identity: true when both are the same value (or both success).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when `target` is `err` or any error wrapped inside it.
bool Is(const Error& err, const Error& target);
// True when `err` or any error wrapped inside it carries system code `code`.
bool HasCode(const Error& err, std::error_code code);

// Joins the non-empty errors; the text is theirs, one per line. Returns
// success when all are empty.
Error Join(std::vector<Error> errors);

// Converts an Asio/Boost error code to an Error; end of file becomes EOF.
Error FromBoost(const boost::system::error_code& ec);

namespace detail {
template <typename T>
void CollectCause(std::vector<Error>& causes, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (arg) causes.push_back(arg);
  }
}
}  // namespace detail

// Formats a message with fmt; every Error argument prints as its message and
// is wrapped, so Is() finds it through the result.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// Sentinels.
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrShortBuffer();       // "short buffer"
const Error& ErrShortWrite();        // "short write"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrTimeout();           // "i/o timeout"
const Error& ErrClosed();            // "use of closed network connection"

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvane::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err ? std::string_view(err.Message()) : std::string_view("<nil>"), ctx);
  }
};
