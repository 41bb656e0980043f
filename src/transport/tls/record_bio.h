#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/io.h"

namespace corvane::tls {

// The bytes between the TLS engine and the connection beneath it: records
// read from the connection wait in the input window for the engine, and what
// the engine writes collects in `out` until it is sent. Nothing is copied on
// the way but into the engine itself.
class RecordBuffers {
 public:
  RecordBuffers();

  // Room for the next read from the connection, after what is still unread.
  Bytes InputSpace();
  void InputAdded(size_t n);
  // The connection beneath has no more bytes.
  void EndInput() { in_ended_ = true; }
  // True when the bytes received so far end with a whole record, so an end
  // of input here cuts nothing short.
  bool AtRecordBoundary() const { return header_seen_ == 0 && record_left_ == 0; }

  bool HasOutput() const { return !out_.empty(); }
  // Moves everything written so far into `batch` (emptied first), whose
  // storage then takes the output that follows: two buffers alternate.
  void TakeOutput(std::vector<uint8_t>& batch);

  // A BIO over these buffers for both directions of one SSL object; it
  // does not own them.
  BIO* NewBIO();

 private:
  friend struct RecordBIOMethod;
  std::vector<uint8_t> in_;
  size_t in_start_ = 0;
  size_t in_end_ = 0;
  bool in_ended_ = false;
  // Where the input stands in the record framing.
  uint8_t header_[5] = {};
  size_t header_seen_ = 0;
  size_t record_left_ = 0;
  std::vector<uint8_t> out_;
};

}  // namespace corvane::tls
