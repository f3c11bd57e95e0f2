#include <gtest/gtest.h>

#include <clocale>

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

namespace u = tw::unicode;

TEST(Unicode, LowerCaseIsTheFullMappingInEveryLocale) {
  std::setlocale(LC_ALL, "tr_TR.UTF-8");  // may be missing; the answer must not depend on it
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ENOENT", "enoent"}, {"Ä", "ä"}, {"ẞ", "ß"}, {"\u212A", "k"},  // Kelvin sign
      {"I", "i"},           {"İ", "i\u0307"}, {"ÖL-Main.RS", "öl-main.rs"}, {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(u::to_lower(c.in), c.out) << c.in;
  std::setlocale(LC_ALL, "C");
  // Bad bytes become U+FFFD instead of being lost or passed on.
  EXPECT_EQ(u::to_lower("A\xff"), "a\uFFFD");
}

TEST(Unicode, WhiteSpaceTrimAndSplit) {
  EXPECT_EQ(u::trim("\u00A0\u3000 x y\t\u2029"), "x y");
  EXPECT_EQ(u::trim(" \u200B "), "\u200B");  // zero width space is not White_Space
  EXPECT_EQ(u::trim("   "), "");
  auto words = u::split_whitespace("a\u00A0b  \u2003c\n");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "c");
  EXPECT_EQ(u::code_points("aé€"), (std::u32string{U'a', U'é', U'€'}));
}
