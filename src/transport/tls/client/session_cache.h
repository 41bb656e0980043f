#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvane::tls {

// Sessions a client may resume, by destination; the oldest goes when full.
// Shared by every connection of a dialer, which may run on different
// threads, hence the lock.
class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity = 64) : capacity_(capacity) {}

  // Keeps `session`, taking over the caller's reference.
  void Put(const std::string& key, SSL_SESSION* session);
  // The session kept for `key` with a reference for the caller, or null.
  SSL_SESSION* Get(const std::string& key) const;
  // Forgets the session kept for `key`, if any.
  void Remove(const std::string& key);

 private:
  using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, SessionPtr>> entries_;  // oldest first
};

using ClientSessionCachePtr = std::shared_ptr<ClientSessionCache>;

}  // namespace corvane::tls
