#pragma once

#include <string_view>

// The operating system and processor a build is for, in the short lower-case
// names the program reports about itself. A port changes them here only.
namespace corvane {

#if defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kBuildOS = "linux";
#else
inline constexpr std::string_view kBuildOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#else
inline constexpr std::string_view kBuildArch = "unknown";
#endif

}  // namespace corvane
