#pragma once

#include <map>
#include <memory>
#include <utility>

#include "config/config.h"

namespace corvane::config {

// What one build of a chain has built so far. A part that needs a stream and
// a packet base builds the part before it twice, and under a `socks5` packet
// part that part builds its own base twice again, so a chain of such parts
// would be built over and over, quadratic in its length. Within one build
// each part is built once per provider and its result (or error) handed to
// everyone who asks; dialers are immutable, so sharing one is safe. The next
// build starts afresh.
//
// Building is synchronous, so the build in progress belongs to the thread:
// the outermost scope starts it and the scopes nested in it (the builders
// building their bases) join it.
class BuildScope {
 public:
  BuildScope();
  ~BuildScope();
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

  // The result `provider` built for `config` in this build, or null.
  template <typename Built>
  const Built* Find(const void* provider, const Config* config) const {
    auto found = memo_->find({provider, config});
    return found == memo_->end() ? nullptr : static_cast<const Built*>(found->second.get());
  }

  template <typename Built>
  const Built& Keep(const void* provider, const Config* config, Built built) {
    auto kept = std::make_shared<Built>(std::move(built));
    const Built& result = *kept;
    memo_->emplace(std::make_pair(provider, config), std::move(kept));
    return result;
  }

  // Keyed by the provider, which fixes the type of what it built, and by the
  // part; the parts outlive the build.
  using Memo = std::map<std::pair<const void*, const Config*>, std::shared_ptr<const void>>;

 private:
  std::unique_ptr<Memo> owned_;
  Memo* memo_;
};

}  // namespace corvane::config
