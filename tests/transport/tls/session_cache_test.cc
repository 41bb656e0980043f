#include "transport/tls/client/session_cache.h"

#include <gtest/gtest.h>

namespace corvane::tls {
namespace {

// What the cache hands back for `key`, compared by identity; the reference
// Get gave is dropped.
SSL_SESSION* Kept(const ClientSessionCache& cache, const std::string& key) {
  SSL_SESSION* session = cache.Get(key);
  if (session != nullptr) SSL_SESSION_free(session);
  return session;
}

TEST(ClientSessionCache, KeepsTheNewestPerDestinationDropsTheOldestAndForgetsOnRequest) {
  ClientSessionCache cache(2);
  SSL_SESSION* first = SSL_SESSION_new();
  SSL_SESSION* second = SSL_SESSION_new();
  SSL_SESSION* other = SSL_SESSION_new();
  SSL_SESSION* third = SSL_SESSION_new();
  cache.Put("a", first);
  cache.Put("a", second);
  EXPECT_EQ(Kept(cache, "a"), second);
  cache.Put("b", other);
  EXPECT_EQ(Kept(cache, "b"), other);

  // A session whose server failed the check is forgotten, and only it.
  cache.Remove("a");
  EXPECT_EQ(Kept(cache, "a"), nullptr);
  EXPECT_EQ(Kept(cache, "b"), other);
  cache.Remove("a");

  cache.Put("c", third);
  cache.Put("d", SSL_SESSION_new());
  EXPECT_EQ(Kept(cache, "b"), nullptr) << "the oldest goes when full";
  EXPECT_EQ(Kept(cache, "c"), third);
}

}  // namespace
}  // namespace corvane::tls
