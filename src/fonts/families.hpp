#pragma once
#include <string>
#include <vector>

namespace tw::fonts {

// Whether the web view finds a font for a family name: the same lookup as
// its font manager's match by family (fontconfig's configuration applied, the
// family or one of its strong aliases matched, a readable file), also under
// the engine's alternate name (Arial and Helvetica, Times and Times New
// Roman, Courier and Courier New). system-ui goes to fontconfig as it stands,
// as in the web view, so its alias there answers it; the other generic names
// (sans-serif, monospace, …) are not for this: the engine resolves those
// itself.
bool family_available(const std::string& family);

// The names of `families` the web view finds no font for, in their order;
// each name is looked up once per process.
std::vector<std::string> missing_families(const std::vector<std::string>& families);

}  // namespace tw::fonts
