#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/result.h"

namespace corvane::slicepool {

// A process-wide free list of byte buffers that all have exactly the same
// length. Taking from an empty pool makes a new buffer, so taking never
// fails; at most `maxIdle` returned buffers are kept, the rest are freed so a
// burst of connections does not pin its memory forever. Safe to share
// between threads.
class Pool {
 public:
  static constexpr size_t kDefaultMaxIdle = 32;

  explicit Pool(size_t sliceLen, size_t maxIdle = kDefaultMaxIdle) : len_(sliceLen), maxIdle_(maxIdle) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t Len() const { return len_; }
  // Buffers waiting in the free list.
  size_t Idle() const;

 private:
  friend class LazySlice;
  std::vector<uint8_t> take();
  void give(std::vector<uint8_t> buffer);

  const size_t len_;
  const size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

Pool MakePool(size_t sliceLen);

// Holds at most one buffer of a Pool, taken on demand. Not thread-safe: it
// belongs to one reader or one datagram operation. A held buffer goes back
// to the pool when the LazySlice is destroyed.
class LazySlice {
 public:
  explicit LazySlice(Pool& pool) : pool_(&pool) {}
  LazySlice(const LazySlice&) = delete;
  LazySlice& operator=(const LazySlice&) = delete;
  ~LazySlice() { Release(); }

  // Takes a buffer from the pool. Taking a second one before Release is a
  // programming error and aborts with "buffer already acquired".
  Bytes Acquire();
  // Gives the held buffer back; does nothing when none is held. A buffer
  // whose length is not the pool's aborts with "Buffer length mismatch".
  void Release();
  bool Held() const { return slice_.has_value(); }

 private:
  Pool* pool_;
  std::optional<std::vector<uint8_t>> slice_;
};

}  // namespace corvane::slicepool
