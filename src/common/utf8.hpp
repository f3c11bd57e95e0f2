#pragma once
#include <cstddef>
#include <string_view>

namespace tw {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// On failure *bad_offset (when given) is the offset of the first bad sequence.
bool valid_utf8(std::string_view s, size_t* bad_offset = nullptr);

// The number of bytes at the end of `s` that begin a character `s` does not
// finish (0 to 3): what to hold back when text arrives in pieces.
size_t incomplete_utf8_tail(std::string_view s);

}  // namespace tw
