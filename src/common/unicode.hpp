#pragma once
// Unicode case and character classes (ICU, root locale): the same answer
// whatever the process locale is.
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tw::unicode
