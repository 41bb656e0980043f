#pragma once

#include <memory>

#include "core/io.h"
#include "transport/tlsfrag/record_len_writer.h"

namespace corvane::tlsfrag {

// The writer over a base that offers ReadFrom. A copy into the connection
// hands the base a source that yields the two records in place of the first
// one, then the caller's source itself, so the base's fast path carries
// everything after them.
class fixedLenReaderFrom final : public Writer, public ReaderFrom {
 public:
  fixedLenReaderFrom(std::shared_ptr<recordLenFragWriter> writer, std::shared_ptr<ReaderFrom> baseRF)
      : writer_(std::move(writer)), baseRF_(std::move(baseRF)) {}

  Task<IoResult> Write(ConstBytes p) override { return writer_->Write(p); }
  // The count is what was taken from `source`; the added header is not in it.
  Task<CopyResult> ReadFrom(Reader& source) override;

 private:
  std::shared_ptr<recordLenFragWriter> writer_;
  std::shared_ptr<ReaderFrom> baseRF_;
};

}  // namespace corvane::tlsfrag
