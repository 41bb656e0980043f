/*
 * Writes one or two buffers in a single operation under a byte limit, and turns the byte count
 * that comes back into a share for each buffer.
 */
#include "transport/tlsfrag/write_ops.h"

#include <algorithm>
#include <vector>

#include "transport/connection.h"

namespace corvane::tlsfrag {

namespace {

Task<IoResult> writeJoined(Writer& dst, ConstBytes p1, ConstBytes p2) {
  if (auto* gather = dynamic_cast<transport::GatherWriter*>(&dst)) co_return co_await gather->WriteBoth(p1, p2);
  std::vector<uint8_t> joined(p1.begin(), p1.end());
  joined.insert(joined.end(), p2.begin(), p2.end());
  co_return co_await dst.Write(joined);
}

}  // namespace

Task<IoResult> writeN(Writer& dst, ConstBytes bytes, size_t limit) {
  if (limit == 0) co_return IoResult{};
  co_return co_await dst.Write(bytes.first(std::min(limit, bytes.size())));
}

Task<bothWritten> writeBoth(Writer& dst, ConstBytes p1, ConstBytes p2) {
  IoResult written = co_await writeJoined(dst, p1, p2);
  if (!written.err && written.n < p1.size() + p2.size()) written.err = ErrShortWrite();
  // The count covers both buffers in order: with 5 bytes in p1 and 10 in p2, a count of 8 becomes
  // 5 and 3.
  if (written.n > p1.size()) co_return bothWritten{p1.size(), written.n - p1.size(), written.err};
  co_return bothWritten{written.n, 0, written.err};
}

Task<bothWritten> writeBothN(Writer& dst, ConstBytes p1, ConstBytes p2, size_t limit) {
  // Here limit is above p1.size(), so the subtraction cannot wrap. When p1 alone fills the limit,
  // p2 is left out.
  if (p1.size() < limit) co_return co_await writeBoth(dst, p1, p2.first(std::min(p2.size(), limit - p1.size())));
  IoResult written = co_await writeN(dst, p1, limit);
  co_return bothWritten{written.n, 0, written.err};
}

}  // namespace corvane::tlsfrag
