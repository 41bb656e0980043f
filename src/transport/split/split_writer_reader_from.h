#pragma once

#include <memory>

#include "transport/split/split_writer.h"

namespace corvane::split {

// The split writer over a connection that can drain a reader itself (a TCP
// connection splices from another one). Up to each split position the
// connection drains a view of the source that ends there, so none of its
// writes spans a position however it chunks the data; after the last one it
// drains the source itself.
class splitWriterReaderFrom final : public splitWriter, public ReaderFrom {
 public:
  // `rf` belongs to the object behind `writer`, which keeps it alive.
  splitWriterReaderFrom(std::shared_ptr<Writer> writer, ReaderFrom& rf, SplitIterator nextSegmentLength)
      : splitWriter(std::move(writer), std::move(nextSegmentLength)), rf_(rf) {}

  Task<CopyResult> ReadFrom(Reader& source) override;

 private:
  ReaderFrom& rf_;
};

}  // namespace corvane::split
