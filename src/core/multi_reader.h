#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/io.h"

namespace corvane {

// Serves `prefix` first, then reads from `rest`: the bytes a parser already
// buffered, followed by the live stream.
class PrefixedReader final : public Reader, public WriterTo, public ReadableWaiter {
 public:
  PrefixedReader(std::vector<uint8_t> prefix, std::shared_ptr<Reader> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

  Task<IoResult> Read(Bytes buffer) override;
  // Writes the prefix, then lets the copy of the rest pick its fastest path.
  Task<CopyResult> WriteTo(Writer& destination) override;
  // Waits on the rest once the prefix is served, where the rest can wait.
  Task<Error> WaitReadable() override;

 private:
  std::vector<uint8_t> prefix_;
  size_t offset_ = 0;
  std::shared_ptr<Reader> rest_;
};

// The given readers one after another, as one stream: each is read until it
// reports end of stream, which only the last one passes on. The readers must
// outlive it.
class MultiReader final : public Reader {
 public:
  MultiReader(std::initializer_list<std::reference_wrapper<Reader>> readers);

  Task<IoResult> Read(Bytes buffer) override;

 private:
  std::vector<Reader*> readers_;
  size_t current_ = 0;
};

}  // namespace corvane
