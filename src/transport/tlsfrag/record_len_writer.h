#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/io.h"
#include "transport/tlsfrag/record_header.h"

namespace corvane::tlsfrag {

// Given the payload length of the client's first record, how many of its
// payload bytes go into the first of the two records sent instead.
using RecordLenFragFunc = std::function<int64_t(int64_t recordLen)>;

// Rewrites the first TLS record written through it into two records whose
// payloads together are the original's; everything else passes unchanged.
// Counts reported to the caller cover the caller's bytes only, never the
// header added for the second record.
//
// The ReadFrom path drives the same state through the methods below the
// Write, so a connection may mix both.
class recordLenFragWriter final : public Writer {
 public:
  recordLenFragWriter(std::shared_ptr<Writer> base, RecordLenFragFunc frag)
      : base_(std::move(base)), frag_(std::move(frag)) {}
  recordLenFragWriter(const recordLenFragWriter&) = delete;
  recordLenFragWriter& operator=(const recordLenFragWriter&) = delete;

  Task<IoResult> Write(ConstBytes p) override;

  // Fragmentation finished or abandoned: what is left is a pending header
  // and then pass-through.
  bool done() const { return done_; }
  bool headerCollected() const { return tlsHdr_.has_value(); }
  // Room for the client's header bytes still to come.
  Bytes headerSpace() { return Bytes(hdr_).subspan(hdrEnd_); }
  // `n` bytes were put at the front of headerSpace(). With the fifth the
  // header is checked: a valid one is rewritten for the first record, an
  // invalid one ends fragmentation and waits to go out untouched.
  void addHeaderBytes(size_t n);

  // The first record's header bytes not yet written, and how many bytes of
  // the record (header included) are still to be written.
  ConstBytes firstHeaderLeft() const;
  size_t firstRecordLeft() const { return r1Size_ - r1Written_; }
  // `n` more bytes of the first record, header included, were written.
  void addFirstRecordBytes(size_t n);

  // Once done: the header still to go out ahead of the following bytes.
  ConstBytes pendingHeader() const { return ConstBytes(hdr_).subspan(hdrStart_, hdrEnd_ - hdrStart_); }
  void dropPendingHeader(size_t n) { hdrStart_ += n; }

 private:
  Error updateSplitRecordLens();

  std::shared_ptr<Writer> base_;
  RecordLenFragFunc frag_;
  bool done_ = false;
  // The client's header, rewritten in place for the first record and then
  // for the second; sent bytes leave its front.
  std::array<uint8_t, recordHeaderLen> hdr_{};
  size_t hdrStart_ = 0;
  size_t hdrEnd_ = 0;
  std::optional<tlsHandshakeRecordHeader> tlsHdr_;
  size_t r1Size_ = 0;
  size_t r1Written_ = 0;
  size_t r2Size_ = 0;
};

// The writer for connections over `base`; where `base` offers ReadFrom, the
// writer offers it too.
Result<std::shared_ptr<Writer>> NewRecordLenFuncWriter(std::shared_ptr<Writer> base, RecordLenFragFunc frag);

}  // namespace corvane::tlsfrag
