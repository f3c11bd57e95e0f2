#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// On failure *bad_offset (when given) is the offset of the first bad sequence.
bool valid_utf8(std::string_view s, size_t* bad_offset = nullptr);

// The number of bytes at the end of `s` that begin a character `s` does not
// finish (0 to 3): what to hold back when text arrives in pieces.
size_t incomplete_utf8_tail(std::string_view s);

// Length of the valid sequence at s[i], or 0 when none starts there.
size_t utf8_sequence(std::string_view s, size_t i);

// The character at s[i] and its length in *len; a byte that starts no valid
// sequence counts as a character of its own (its byte value, length 1).
uint32_t utf8_decode(std::string_view s, size_t i, size_t& len);

// The largest character boundary at or below `limit` (the size when larger).
size_t utf8_floor(std::string_view s, size_t limit);

// At most `max` bytes, cut on a character boundary.
std::string_view utf8_prefix(std::string_view s, size_t max);

// The text with every ill-formed part replaced by U+FFFD: the longest start
// of a sequence that could still have been valid counts as one part.
std::string utf8_lossy(std::string_view s);

}  // namespace tw
