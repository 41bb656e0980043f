#include "transport/shadowsocks/read_full.h"

namespace corvane::shadowsocks {

Task<Error> readFull(corvane::Reader& reader, Bytes buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    IoResult read = co_await reader.Read(buffer.subspan(filled));
    filled += read.n;
    if (!read.err) continue;
    // A reader may report the end together with the last bytes we needed.
    if (filled == buffer.size()) break;
    if (!Is(read.err, ErrEOF())) co_return read.err;
    if (filled > 0) co_return ErrUnexpectedEOF();
    co_return ErrEOF();
  }
  co_return Error();
}

}  // namespace corvane::shadowsocks
