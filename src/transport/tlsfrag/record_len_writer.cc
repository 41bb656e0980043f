/*
 * Splits the first handshake record by holding back its five header bytes and sending them twice
 * with different lengths, each time ahead of its share of the payload. Write and the readers used
 * for ReadFrom move the same state forward: header collected, first record written, second header
 * pending, then plain pass-through. An invalid header or split position skips straight to the
 * pending stage with the header unchanged.
 */
#include "transport/tlsfrag/record_len_writer.h"

#include <algorithm>

#include "transport/tlsfrag/fixed_len_reader_from.h"
#include "transport/tlsfrag/write_ops.h"

namespace corvane::tlsfrag {

void recordLenFragWriter::addHeaderBytes(size_t n) {
  hdrEnd_ += n;
  if (hdrEnd_ < recordHeaderLen) return;
  tlsHdr_.emplace(hdr_);
  if (tlsHdr_->Validate() || updateSplitRecordLens()) {
    done_ = true;
    return;
  }
  // Only after both sizes are worked out, since this overwrites the client's length they come
  // from.
  tlsHdr_->SetPayloadLen(static_cast<uint16_t>(r1Size_ - recordHeaderLen));
}

// Both sizes include a header: a payload of 100 split at 30 gives r1Size_ 35 and r2Size_ 75. A
// split at 0 or 100 would leave one record empty and is refused.
Error recordLenFragWriter::updateSplitRecordLens() {
  int64_t recordLen = tlsHdr_->PayloadLen();
  int64_t split = frag_(recordLen);
  if (split <= 0 || split >= recordLen) return Error::New("invalid split position");
  r1Size_ = static_cast<size_t>(split) + recordHeaderLen;
  r2Size_ = static_cast<size_t>(recordLen - split) + recordHeaderLen;
  return {};
}

ConstBytes recordLenFragWriter::firstHeaderLeft() const {
  // r1Written_ goes on to count payload, so it is capped to keep the offset inside the header.
  return ConstBytes(hdr_).subspan(std::min(r1Written_, recordHeaderLen));
}

void recordLenFragWriter::addFirstRecordBytes(size_t n) {
  r1Written_ += n;
  if (r1Written_ < r1Size_) return;
  // The first header has left by now, so its bytes can be reused; hdrStart_ is still 0, which
  // makes all five pending again.
  tlsHdr_->SetPayloadLen(static_cast<uint16_t>(r2Size_ - recordHeaderLen));
  done_ = true;
}

Task<IoResult> recordLenFragWriter::Write(ConstBytes p) {
  size_t n = 0;
  if (!done_ && !headerCollected()) {
    Bytes space = headerSpace();
    size_t took = std::min(space.size(), p.size());
    std::copy_n(p.begin(), took, space.begin());
    n += took;
    p = p.subspan(took);
    addHeaderBytes(took);
    // Held back until the header is whole.
    if (hdrEnd_ < recordHeaderLen) co_return IoResult{n, {}};
  }

  if (!done_) {
    // The first record never shares a write with what follows it.
    bothWritten written;
    ConstBytes header = firstHeaderLeft();
    if (!header.empty()) {
      written = co_await writeBothN(*base_, header, p, firstRecordLeft());
    } else {
      IoResult payload = co_await writeN(*base_, p, firstRecordLeft());
      written.second = payload.n;
      written.err = payload.err;
    }
    addFirstRecordBytes(written.first + written.second);
    n += written.second;
    p = p.subspan(written.second);
    if (!done_ || written.err) co_return IoResult{n, written.err};
  }

  // The second record's header (or the client's own, if fragmentation was
  // abandoned) leaves with the bytes that follow it, even none.
  if (ConstBytes header = pendingHeader(); !header.empty()) {
    bothWritten written = co_await writeBothN(*base_, header, p, maxRecordPayloadLen);
    dropPendingHeader(written.first);
    n += written.second;
    p = p.subspan(written.second);
    if (written.err || p.empty()) co_return IoResult{n, written.err};
  }

  IoResult rest = co_await base_->Write(p);
  co_return IoResult{n + rest.n, rest.err};
}

Result<std::shared_ptr<Writer>> NewRecordLenFuncWriter(std::shared_ptr<Writer> base, RecordLenFragFunc frag) {
  if (!base) return Fail(Error::New("base writer must not be nil"));
  if (!frag) return Fail(Error::New("fixed length frag callback function must not be nil"));
  auto* baseRF = dynamic_cast<ReaderFrom*>(base.get());
  auto writer = std::make_shared<recordLenFragWriter>(base, std::move(frag));
  if (!baseRF) return writer;
  // The second pointer shares ownership of the base but points at its ReaderFrom side.
  return std::make_shared<fixedLenReaderFrom>(std::move(writer), std::shared_ptr<ReaderFrom>(std::move(base), baseRF));
}

}  // namespace corvane::tlsfrag
