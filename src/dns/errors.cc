/*
 * Each kind is a single static value, because callers match it by identity.
 */
#include "dns/errors.h"

namespace corvane::dns {

const Error& ErrBadRequest() {
  static const Error err = Error::New("request input is invalid");
  return err;
}

const Error& ErrDial() {
  static const Error err = Error::New("dial DNS resolver failed");
  return err;
}

const Error& ErrSend() {
  static const Error err = Error::New("send DNS message failed");
  return err;
}

const Error& ErrReceive() {
  static const Error err = Error::New("receive DNS message failed");
  return err;
}

const Error& ErrBadResponse() {
  static const Error err = Error::New("response message is invalid");
  return err;
}

// Both errors become causes: ErrDial() around ErrTimeout() reads "dial DNS resolver failed: i/o
// timeout", and Is() matches either one.
Error nestedError(const Error& kind, const Error& wrapped) {
  return Error::Wrap(fmt::format("{}: {}", kind.Message(), wrapped.Message()), {kind, wrapped});
}

}  // namespace corvane::dns
