#include "transport/tlsfrag/fixed_len_reader_from.h"

#include "core/multi_reader.h"
#include "transport/tlsfrag/record_readers.h"

namespace corvane::tlsfrag {

Task<CopyResult> fixedLenReaderFrom::ReadFrom(Reader& source) {
  if (writer_->done() && writer_->pendingHeader().empty()) co_return co_await baseRF_->ReadFrom(source);
  fixedLenFirstRecordReader first(*writer_, source);
  fixedLenRemainingRecordReader remaining(*writer_, source);
  MultiReader records({first, remaining});
  CopyResult copied = co_await baseRF_->ReadFrom(records);
  const int64_t taken = first.rReadLen + remaining.rReadLen;
  if (copied.err || !remaining.handedOver) co_return CopyResult{taken, copied.err};
  // The records are out: the base drains the source itself, by its fastest
  // path (a TCP connection splices from another one).
  CopyResult rest = co_await baseRF_->ReadFrom(source);
  co_return CopyResult{taken + rest.n, rest.err};
}

}  // namespace corvane::tlsfrag
