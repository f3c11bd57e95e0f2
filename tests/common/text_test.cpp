// UTF-8 and the small text helpers every file reader uses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/strings.hpp"
#include "common/utf8.hpp"

using namespace tw;

TEST(Utf8, StrictCheckPrefixAndLossyText) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Each refused case fails for its own reason: "\xC3" is a lead byte with no continuation, while
  // the three longer byte forms look complete but encode what UTF-8 forbids.
  for (auto& c : std::vector<Case>{{"plain", true},
                                   {"Grüße €𝄞", true},
                                   {"\xC3", false},
                                   {"\xC0\xAF", false},        // overlong
                                   {"\xED\xA0\x80", false},    // surrogate
                                   {"\xF4\x90\x80\x80", false},  // above U+10FFFF
                                   {"caf\xE9", false}})        // Latin-1
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
  std::string s = std::string(99, 'a') + "ü";  // the ü spans bytes 99 and 100
  // A limit of 100 would keep only the first byte of the ü, so the prefix backs off to 99 bytes.
  EXPECT_EQ(utf8_prefix(s, 100), std::string(99, 'a'));
  // 0xE9 announces a three-byte character, but z cannot continue it, so only the bad byte is
  // replaced and the z survives.
  EXPECT_EQ(utf8_lossy("a\xE9z"), "a\xEF\xBF\xBDz");
  // Each ill-formed part becomes one replacement character; a valid text stays.
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("Grüße"), "Grüße");
  size_t len = 0;
  EXPECT_EQ(utf8_decode("€", 0, len), 0x20ACu);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(utf8_decode("\xC0\xAF", 0, len), 0xC0u);  // an overlong form counts byte by byte
  // A length of 1 lets a caller that steps by len go on with the next byte, 0xAF.
  EXPECT_EQ(len, 1u);
}

TEST(Strings, PidTextAndTrim) {
  struct Case {
    std::string text;
    std::optional<uint32_t> pid;
  };
  // The range ends at 4294967295, the largest uint32_t; one more gives no value instead of
  // wrapping to 0. White space is dropped at the ends only, so "1 2" fails.
  for (auto& c : std::vector<Case>{{"1234", 1234},
                                   {"  42\n", 42},
                                   {"+7", 7},
                                   {"4294967295", 4294967295u},
                                   {"4294967296", std::nullopt},
                                   {"-5", std::nullopt},
                                   {"12a", std::nullopt},
                                   {"1 2", std::nullopt},
                                   {"", std::nullopt},
                                   {"+", std::nullopt}})
    EXPECT_EQ(parse_pid_text(c.text), c.pid) << c.text;
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim(" \t x\r", " \t\r"), "x");
  EXPECT_EQ(trim(" \n "), "");
}
