#pragma once

#include <memory>
#include <vector>

#include "core/io.h"

namespace corvane::http {

// Decodes a gzip stream read from `source` as it streams. Members written
// one after another decode as one stream, and a source that ends before
// sending anything is an empty body.
class GzipReader final : public Reader {
 public:
  explicit GzipReader(std::shared_ptr<Reader> source);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  Task<IoResult> Read(Bytes buffer) override;

 private:
  struct Inflater;

  Task<Error> Refill();

  std::shared_ptr<Reader> source_;
  std::unique_ptr<Inflater> inflater_;
  std::vector<uint8_t> input_;
  bool source_ended_ = false;
  bool member_ended_ = false;
  bool started_ = false;
  Error failure_;
};

}  // namespace corvane::http
