// Loaded with LD_PRELOAD into a process under test: the system resolver
// answers a lookup of any host ending in ".rebind.test" as it answers one of
// 127.0.0.1, as a rebinding domain's name does. Every other lookup goes to
// the system resolver unchanged.
#include <dlfcn.h>
#include <netdb.h>

#include <string_view>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (node != nullptr && std::string_view(node).ends_with(".rebind.test")) node = "127.0.0.1";
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}
