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
  co_return CopyResult{first.rReadLen + remaining.rReadLen, copied.err};
}

}  // namespace corvane::tlsfrag
