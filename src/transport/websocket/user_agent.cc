/*
 * Describes the build in one string, with system and architecture from build constants and the
 * compiler's version picked by the preprocessor.
 */
#include "transport/websocket/user_agent.h"

#include <fmt/format.h>

#include "core/build_platform.h"

namespace corvane::websocket {

namespace {
// Clang defines __GNUC__ as well, so it must be tested first.
std::string toolchainVersion() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  return fmt::format("msvc {}", _MSC_FULL_VER);
#else
  return "unknown";
#endif
}
}  // namespace

std::string UserAgent() { return fmt::format("Corvane ({}; {}; {})", kBuildOS, kBuildArch, toolchainVersion()); }

}  // namespace corvane::websocket
