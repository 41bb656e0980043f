/*
 * Lends equal-sized buffers from a locked free list; LazySlice takes one on Acquire and returns it
 * on Release.
 */
#include "util/slicepool.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::slicepool {

namespace {

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace

size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

std::vector<uint8_t> Pool::take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      // The buffer returned last is reused first, and it still holds its old bytes.
      std::vector<uint8_t> buffer = std::move(free_.back());
      free_.pop_back();
      return buffer;
    }
  }
  // Allocated outside the lock; with reserve() first the capacity is exact.
  std::vector<uint8_t> buffer;
  buffer.reserve(len_);
  buffer.resize(len_);
  return buffer;
}

void Pool::give(std::vector<uint8_t> buffer) {
  std::lock_guard lock(mu_);
  // A buffer beyond the limit is freed with the parameter: with 32 idle, the 33rd is dropped.
  if (free_.size() < maxIdle_) free_.push_back(std::move(buffer));
}

Pool MakePool(size_t sliceLen) { return Pool(sliceLen); }

Bytes LazySlice::Acquire() {
  if (slice_) fatal("buffer already acquired");
  slice_ = pool_->take();
  return Bytes(*slice_);
}

void LazySlice::Release() {
  if (!slice_) return;
  if (slice_->size() != pool_->Len() || slice_->capacity() != pool_->Len()) fatal("Buffer length mismatch");
  pool_->give(std::move(*slice_));
  // Moving out leaves the optional engaged, so without reset the next Acquire would abort.
  slice_.reset();
}

}  // namespace corvane::slicepool
