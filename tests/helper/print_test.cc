/*
 * Checks the exact text Println writes to a stream for arguments of mixed types.
 */
#include "helper/print.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace corvane::helper {
namespace {

TEST(PrintlnTest, SeparatesItemsBySingleSpacesAndPrintsErrorsAsTheirMessage) {
  std::ostringstream out;
  Println(out, "error: could not listen on", std::string("127.0.0.1:1088"), ":", Error::New("address in use"));
  // The empty item still gets its separators, hence the two spaces between "a" and "b".
  Println(out, "a", "", "b", 7);
  EXPECT_EQ(out.str(), "error: could not listen on 127.0.0.1:1088 : address in use\na  b 7\n");
}

}  // namespace
}  // namespace corvane::helper
