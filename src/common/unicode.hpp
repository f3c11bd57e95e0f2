#pragma once
// Unicode text rules that do not depend on the machine's locale: full
// lower-case mapping and the White_Space character class (ICU, root locale).
#include <string>
#include <string_view>
#include <vector>

namespace tw::unicode {

// Full lower-case mapping of UTF-8 text ("ẞ" → "ß", "İ" → "i̇"). Ill-formed
// sequences come back as U+FFFD.
std::string to_lower(std::string_view text);

// Splits at runs of Unicode white space; leading and trailing white space
// gives no empty words.
std::vector<std::string> split_whitespace(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_whitespace(std::string_view text);

// Letter or digit in Unicode's sense (Alphabetic, or a number: Nd, Nl, No).
bool is_alphanumeric(char32_t c);

}  // namespace tw::unicode
