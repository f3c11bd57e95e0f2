#pragma once
// Unicode case and character classes (ICU, root locale): the same answer
// whatever the process locale is.
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace tw::unicode {

// Full lower-case mapping of every character ("ẞ" → "ß", Kelvin sign → "k",
// "İ" → "i̇"). Input that is not valid UTF-8 is lowered with each bad
// sequence replaced by U+FFFD.
std::string to_lower(std::string_view utf8);

// The code points of a UTF-8 text (bad sequences as U+FFFD).
std::u32string code_points(std::string_view utf8);

// The White_Space property.
bool is_white_space(char32_t c);

// The text without white space at either end.
std::string_view trim(std::string_view utf8);

// Splits at runs of white space; white space at either end gives no empty
// words.
std::vector<std::string> split_whitespace(std::string_view utf8);

// Letters and numeric characters of any script (ASCII digits included).
bool is_alphanumeric(char32_t c);
// Numeric characters only (decimal digits, letter numbers, other numbers).
bool is_numeric(char32_t c);

// Calls f(code point, byte offset, byte length) for each character (as
// utf8_decode reads them).
template <typename F>
void for_each_char(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    char32_t cp = utf8_decode(s, i, len);
    f(cp, i, len);
    i += len;
  }
}

// The beginning up to the first character boundary at or after byte `at`
// (the whole text when it is not longer); utf8_prefix cuts before one.
std::string_view cut_after(std::string_view s, size_t at);

}  // namespace tw::unicode
