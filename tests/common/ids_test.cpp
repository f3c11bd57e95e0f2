/*
 * Checks the id, hash and base64 helpers against a fixed format, known digests and short texts
 * coded both ways.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/ids.hpp"

TEST(Ids, UuidV4Shape) {
  // regex_match needs the whole text to fit, so a stray character at either end fails as well.
  std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = tw::uuid_v4();
    EXPECT_TRUE(std::regex_match(u, re)) << u;
    // The set drops repeats, so one id drawn twice would leave fewer than 100 entries.
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, Sha256Hex) {
  EXPECT_EQ(tw::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tw::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Ids, Base64RoundTripAndRejects) {
  // The last plain text starts with a zero byte, so its length 3 is given; without it the string
  // would end up empty.
  struct Case {
    std::string plain, coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (auto& c : cases) {
    EXPECT_EQ(tw::base64_encode(c.plain), c.coded);
    std::string out;
    ASSERT_TRUE(tw::base64_decode(c.coded, out)) << c.coded;
    EXPECT_EQ(out, c.plain);
  }
  std::string out;
  for (const char* bad : {"Z", "Zm9v!", "Zg=x", "Zg==="}) EXPECT_FALSE(tw::base64_decode(bad, out)) << bad;
}
