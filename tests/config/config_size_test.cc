/*
 * Checks both limits of CheckConfigSize at their edges: 16 parts pass and 17 fail, 4096 bytes pass
 * and 4097 fail.
 */
#include "config/config_size.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::config {
namespace {

std::string Parts(size_t count, const std::string& part = "split:1") {
  std::string text = part;
  for (size_t i = 1; i < count; ++i) text += "|" + part;
  return text;
}

TEST(CheckConfigSize, BoundsPartsAndBytes) {
  // 16001 times "tls" with 16000 separators is 64003 bytes; it breaks both limits, and the byte
  // error is the one reported. Empty parts count too: 20 separators make 21 parts.
  struct Case {
    std::string text;
    std::string want;  // empty: within the bounds
  } cases[] = {
      {"", ""},
      {Parts(16), ""},
      {Parts(17), "config has 17 parts, more than 16"},
      {Parts(16001, "tls"), "config is 64003 bytes long, more than 4096"},
      {std::string(4096, 'x'), ""},
      {std::string(4097, 'x'), "config is 4097 bytes long, more than 4096"},
      {std::string(20, '|'), "config has 21 parts, more than 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(CheckConfigSize(c.text).Message(), c.want);
  }
}

}  // namespace
}  // namespace corvane::config
