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

}  // namespace corvane
