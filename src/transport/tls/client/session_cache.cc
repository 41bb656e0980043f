/*
 * Stores TLS sessions by key in a small vector searched linearly, with each entry owning one
 * session reference.
 */
#include "transport/tls/client/session_cache.h"

#include <algorithm>

namespace corvane::tls {

void ClientSessionCache::Put(const std::string& key, SSL_SESSION* session) {
  SessionPtr kept(session, SSL_SESSION_free);
  std::lock_guard lock(mutex_);
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
  // Dropping the same key first means a replacement evicts nobody: with 64 of 64 entries, 63
  // remain and the capacity test fails. The new entry goes last, as the youngest.
  if (same != entries_.end()) entries_.erase(same);
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.emplace_back(key, std::move(kept));
}

SSL_SESSION* ClientSessionCache::Get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
  if (found == entries_.end()) return nullptr;
  // Taken under the lock; otherwise a Put or Remove on another thread could free the session
  // before the caller uses it.
  SSL_SESSION_up_ref(found->second.get());
  return found->second.get();
}

void ClientSessionCache::Remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
}

}  // namespace corvane::tls
