#include "core/limited_reader.h"
#include "transport/direct/splice.h"

namespace corvane::transport {

// The system has no socket-to-socket move: the bytes go through a buffer.
Task<CopyResult> SpliceTCP(TCPConn& destination, TCPConn& source, std::optional<uint64_t> limit) {
  if (!limit) co_return co_await CopyBuffer(destination, source);
  LimitedReader limited(source, *limit);
  co_return co_await CopyBuffer(destination, limited);
}

}  // namespace corvane::transport
