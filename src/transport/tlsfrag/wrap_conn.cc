/*
 * Puts a record-splitting writer on a connection, with the split point worked out from splitLen.
 */
#include "transport/tlsfrag/wrap_conn.h"

#include "transport/tlsfrag/record_len_writer.h"
#include "transport/wrap_conn.h"

namespace corvane::tlsfrag {

Result<transport::StreamConnPtr> WrapConnFixedLen(transport::StreamConnPtr base, int64_t splitLen) {
  // A negative splitLen counts from the end: -10 on a payload of 100 splits at 90.
  RecordLenFragFunc frag = [splitLen](int64_t recordLen) { return splitLen > 0 ? splitLen : recordLen + splitLen; };
  auto writer = NewRecordLenFuncWriter(base, std::move(frag));
  if (!writer) return Fail(writer.error());
  return transport::WrapConn(base, base, std::move(*writer));
}

}  // namespace corvane::tlsfrag
