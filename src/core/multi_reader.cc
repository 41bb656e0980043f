#include "core/multi_reader.h"

#include <algorithm>

namespace corvane {

Task<IoResult> PrefixedReader::Read(Bytes buffer) {
  if (offset_ < prefix_.size()) {
    size_t n = std::min(buffer.size(), prefix_.size() - offset_);
    std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
    offset_ += n;
    co_return IoResult{n, {}};
  }
  co_return co_await rest_->Read(buffer);
}

Task<CopyResult> PrefixedReader::WriteTo(Writer& destination) {
  CopyResult total;
  if (offset_ < prefix_.size()) {
    IoResult written = co_await destination.Write(ConstBytes(prefix_).subspan(offset_));
    offset_ += written.n;
    total.n = static_cast<int64_t>(written.n);
    if (written.err) {
      total.err = written.err;
      co_return total;
    }
  }
  CopyResult rest = co_await Copy(destination, *rest_);
  total.n += rest.n;
  total.err = rest.err;
  co_return total;
}

}  // namespace corvane
