// Loaded with LD_PRELOAD into a process under test: a name lookup of any host
// ending in ".slow" blocks for 30 s and then fails, as a resolver that never
// answers would. Every other lookup goes to the system resolver.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <string_view>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (node != nullptr && std::string_view(node).ends_with(".slow")) {
    sleep(30);
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}
