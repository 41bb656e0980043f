#pragma once

#include <cstdint>

#include "core/error.h"

namespace corvane::http {

// A request body that went on past the length its request declared.
inline Error ErrBodyLonger(uint64_t length) { return Errorf("http: ContentLength={} with a longer body", length); }

// A request body that ended at `sent` bytes, short of its declared length.
inline Error ErrBodyShorter(uint64_t length, uint64_t sent) {
  return Errorf("http: ContentLength={} with Body length {}", length, sent);
}

}  // namespace corvane::http
