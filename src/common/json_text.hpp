#pragma once
// JSON text handed on without building its value: a stored document is
// written out in one pass over its text exactly as json::dump (compact,
// invalid UTF-8 replaced) writes the value json::parse reads from it. For a
// document of megabytes this costs a copy, where reading it into a value and
// dumping that again costs a thousand allocations per megabyte and more.
#include <string>
#include <string_view>

namespace tw {

// Appends the JSON object `text` (white space around it allowed) to `out`
// as dump writes it: no white space, keys in their order, strings with
// dump's escapes (\" \\ \b \f \n \r \t, \u00xx for the other control
// characters, everything else as UTF-8) and numbers as dump writes the
// number read. Answers false and leaves `out` as it was for a text that is
// not one JSON object, and for one whose value this pass leaves to the
// reader: a key twice in one object, nesting deeper than kMaxJsonDepth, a
// byte order mark. Read those with read_json.
bool append_dumped_object(std::string& out, std::string_view text);

}  // namespace tw
