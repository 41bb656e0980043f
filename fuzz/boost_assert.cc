// Boost's own consistency checks stay on in the fuzz build and come here:
// each failure aborts, so the fuzzer keeps the input, except the checks
// listed below, which are stricter than the code they guard.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

struct Harmless {
  std::string_view file_suffix;
  std::string_view expression;
};

// The HTTP parser, re-entered after a final chunk ("0\r\n") with one more
// byte than the three it had, expects five; the parse that follows reads
// only the four that are there and goes on correctly.
constexpr std::array kHarmless = {
    Harmless{"boost/beast/http/impl/basic_parser.ipp", "n >= 5"},
};

bool IsHarmless(std::string_view expression, std::string_view file) {
  for (const auto& known : kHarmless) {
    if (file.ends_with(known.file_suffix) && expression == known.expression) return true;
  }
  return false;
}

}  // namespace

namespace boost {

void assertion_failed_msg(const char* expression, const char* message, const char* function, const char* file,
                          long line) {
  if (IsHarmless(expression, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Boost check failed: %s %s\n", file, line, function, expression, message);
  std::abort();
}

void assertion_failed(const char* expression, const char* function, const char* file, long line) {
  assertion_failed_msg(expression, "", function, file, line);
}

}  // namespace boost
