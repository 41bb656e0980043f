#pragma once

#include <cstring>
#include <memory>

#include "core/result.h"

namespace corvane::websocket {

// Bytes read from the connection and not yet taken, in a space of fixed size:
// a message larger than that is never held whole.
class readBuffer {
 public:
  static constexpr size_t kCapacity = 16 * 1024;

  readBuffer() : space_(std::make_unique_for_overwrite<uint8_t[]>(kCapacity)) {}

  ConstBytes Data() const { return {space_.get() + begin_, end_ - begin_}; }
  size_t Size() const { return end_ - begin_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // The free space after the data, moving the data to the front first.
  Bytes Space() {
    if (begin_ != 0) {
      std::memmove(space_.get(), space_.get() + begin_, Size());
      end_ -= begin_;
      begin_ = 0;
    }
    return {space_.get() + end_, kCapacity - end_};
  }
  // Takes `n` bytes just read into Space().
  void Commit(size_t n) { end_ += n; }

 private:
  std::unique_ptr<uint8_t[]> space_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace corvane::websocket
