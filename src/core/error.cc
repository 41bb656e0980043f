/*
 * Builds errors as shared immutable nodes whose causes form a tree, and searches that tree. A
 * success has no node, so the accessors give it shared empty values. Sentinels are matched by node
 * identity, not by text, so each must be created exactly once.
 */
#include "core/error.h"

#include <boost/asio/error.hpp>

namespace corvane {

namespace {
// Lets Causes() return a reference even for a success, which has no vector of its own.
const std::vector<Error>& NoCauses() {
  static const std::vector<Error> none;
  return none;
}
const std::string& NoMessage() {
  static const std::string none;
  return none;
}
}  // namespace

Error Error::New(std::string message) { return Wrap(std::move(message), {}); }

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::move(causes), {}}));
}

Error Error::FromCode(std::error_code code) {
  return Error(std::make_shared<const Impl>(Impl{code.message(), {}, code}));
}

// The reference points into the shared node, so it holds only while some copy of the error lives.
const std::string& Error::Message() const { return impl_ ? impl_->message : NoMessage(); }

const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : NoCauses(); }

std::error_code Error::Code() const { return impl_ ? impl_->code : std::error_code(); }

// Depth-first through the causes; a success has none, so it matches only a success.
bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

bool HasCode(const Error& err, std::error_code code) {
  // The test of `err` keeps a success, whose Code() is empty, from matching an empty `code`.
  if (err && err.Code() == code) return true;
  for (const Error& cause : err.Causes()) {
    if (HasCode(cause, code)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return {};
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) message += '\n';
    message += e.Message();
  }
  // Even a single remaining error is wrapped in a new one: its text is the same, but only Is()
  // finds it, not SameAs().
  return Error::Wrap(std::move(message), std::move(errors));
}

Error FromBoost(const boost::system::error_code& ec) {
  if (!ec) return {};
  // Must come before FromCode, whose result would be a fresh error that Is() cannot match with
  // ErrEOF().
  if (ec == boost::asio::error::eof) return ErrEOF();
  return Error::FromCode(ec);
}

// The function-local static is built on first call, so a sentinel is also usable while other
// globals are being initialised.
#define CORVANE_SENTINEL(name, text)            \
  const Error& name() {                         \
    static const Error sentinel = Error::New(text); \
    return sentinel;                            \
  }

CORVANE_SENTINEL(ErrEOF, "EOF")
CORVANE_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
CORVANE_SENTINEL(ErrShortBuffer, "short buffer")
CORVANE_SENTINEL(ErrShortWrite, "short write")
CORVANE_SENTINEL(ErrCanceled, "context canceled")
CORVANE_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")
CORVANE_SENTINEL(ErrTimeout, "i/o timeout")
CORVANE_SENTINEL(ErrClosed, "use of closed network connection")

#undef CORVANE_SENTINEL

}  // namespace corvane
