#pragma once

#include <cstdint>

#include "core/io.h"
#include "transport/tlsfrag/record_len_writer.h"

namespace corvane::tlsfrag {

// For one ReadFrom call: yields the first record, its header rewritten, from
// the bytes of `r`, then ends. Ends at once when the header is invalid (and
// when `r` ends before the header is whole, keeping those bytes back).
class fixedLenFirstRecordReader final : public Reader {
 public:
  fixedLenFirstRecordReader(recordLenFragWriter& w, Reader& r) : w(w), r(r) {}
  Task<IoResult> Read(Bytes buffer) override;

  recordLenFragWriter& w;
  Reader& r;
  int64_t rReadLen = 0;  // bytes taken from `r`

 private:
  Task<Error> collectHeader();
};

// For one ReadFrom call, once the first record is out (or abandoned): the
// pending header with the bytes of one read of `r` behind it, then ends, so
// the connection can drain `r` itself from there.
class fixedLenRemainingRecordReader final : public Reader {
 public:
  fixedLenRemainingRecordReader(recordLenFragWriter& w, Reader& r) : w(w), r(r) {}
  Task<IoResult> Read(Bytes buffer) override;

  recordLenFragWriter& w;
  Reader& r;
  int64_t rReadLen = 0;  // bytes taken from `r`
  // The pending header is out and `r` neither ended nor failed.
  bool handedOver = false;
};

}  // namespace corvane::tlsfrag
