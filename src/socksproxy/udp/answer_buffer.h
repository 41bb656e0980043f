#pragma once

#include <memory>

#include "core/error.h"
#include "core/result.h"
#include "socksproxy/udp/datagram_header.h"

namespace corvane::socksproxy {

// The largest datagram a UDP socket hands out.
inline constexpr size_t kMaxDatagramSize = 65535;

// Where answers from the chain are read: room for the header in front, then
// the largest datagram. Left uninitialised, so an idle association's pages
// are never touched.
class AnswerBuffer {
 public:
  AnswerBuffer() : bytes_(std::make_unique_for_overwrite<uint8_t[]>(kSize)) {}
  Bytes Whole() { return {bytes_.get(), kSize}; }
  Bytes Payload() { return Whole().subspan(kDatagramHeaderRoom); }

 private:
  static constexpr size_t kSize = kDatagramHeaderRoom + kMaxDatagramSize;
  std::unique_ptr<uint8_t[]> bytes_;
};

// Whether to go on reading answers after a failed read. A closed socket ends
// the reading; one datagram that could not be taken (refused by the target,
// failed to decrypt, too large) does not, unless every read keeps failing.
class AnswerFailures {
 public:
  bool KeepReading(const Error& err) {
    if (Is(err, ErrClosed()) || Is(err, ErrCanceled())) return false;
    return ++in_a_row_ < kMaxInARow;
  }
  void Succeeded() { in_a_row_ = 0; }

 private:
  static constexpr int kMaxInARow = 64;
  int in_a_row_ = 0;
};

}  // namespace corvane::socksproxy
