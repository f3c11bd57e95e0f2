#include <gtest/gtest.h>

#include "common/unicode.hpp"

using namespace tw::unicode;

TEST(Unicode, FullLowerCaseMapping) {
  EXPECT_EQ(to_lower("DROP Database"), "drop database");
  EXPECT_EQ(to_lower("ÄÖÜ ẞ"), "äöü ß");
  EXPECT_EQ(to_lower("İ"), "i\u0307");   // one letter becomes two code points
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");   // final sigma
  EXPECT_EQ(to_lower(std::string("a\xff", 2)), "a\ufffd");
}

TEST(Unicode, SplitAtAnyWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_whitespace("  cargo  build\t--release \n"), (V{"cargo", "build", "--release"}));
  EXPECT_EQ(split_whitespace("a\u00a0b\u3000c\u2028d"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_whitespace(" \u2003 "), V{});
  EXPECT_EQ(split_whitespace("ä"), V{"ä"});
}
