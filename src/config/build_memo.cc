/*
 * Tracks the build in progress on a thread: the scope that finds the pointer null owns the memo
 * and must outlive the nested ones.
 */
#include "config/build_memo.h"

namespace corvane::config {

namespace {
thread_local BuildScope::Memo* currentBuild = nullptr;
}  // namespace

BuildScope::BuildScope() {
  if (currentBuild == nullptr) {
    owned_ = std::make_unique<Memo>();
    currentBuild = owned_.get();
  }
  memo_ = currentBuild;
}

BuildScope::~BuildScope() {
  if (owned_) currentBuild = nullptr;
}

}  // namespace corvane::config
