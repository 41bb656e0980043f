#include "transport/split/split_writer.h"

namespace corvane::split {

splitWriter::splitWriter(std::shared_ptr<Writer> writer, SplitIterator nextSegmentLength)
    : writer_(std::move(writer)), nextSegmentLength_(std::move(nextSegmentLength)) {
  nextSplitBytes_ = nextSegmentLength_();
}

void splitWriter::advance(int64_t n) {
  if (nextSplitBytes_ == 0) return;
  nextSplitBytes_ -= n;
  if (nextSplitBytes_ <= 0) nextSplitBytes_ = nextSegmentLength_();
}

Task<IoResult> splitWriter::Write(ConstBytes data) {
  IoResult total;
  while (nextSplitBytes_ > 0 && data.size() > static_cast<uint64_t>(nextSplitBytes_)) {
    IoResult written = co_await writer_->Write(data.first(static_cast<size_t>(nextSplitBytes_)));
    advance(static_cast<int64_t>(written.n));
    total.n += written.n;
    if (written.err) {
      total.err = written.err;
      co_return total;
    }
    // After a short write the rest of the segment goes next, still ending
    // at the same position.
    data = data.subspan(written.n);
  }
  // An empty write goes through too: the caller asked for one.
  IoResult written = co_await writer_->Write(data);
  advance(static_cast<int64_t>(written.n));
  total.n += written.n;
  total.err = written.err;
  co_return total;
}

}  // namespace corvane::split
