// A family lookup as the web view's font manager does it: the pattern with the
// family and the regular style goes through fontconfig's configuration; only
// the family values up to the last strongly bound one count (the weak ones
// behind it are the configuration's general fallbacks); the best match must
// carry one of those names and its file must be readable.
#include "fonts/families.hpp"

#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace tw::fonts {

namespace {

const FcChar8* text(const char* s) { return reinterpret_cast<const FcChar8*>(s); }

enum class Binding { None, Weak, Strong };

// The binding of pattern[object][id], found by matching a pattern holding
// only that value against two candidates: one with the same value and a
// language the pattern lacks, one with another value and the pattern's
// language. A strong value wins over the language, a weak one does not.
Binding binding_of(FcConfig* config, FcPattern* pattern, const char* object, int id) {
  FcObjectSet* only = FcObjectSetBuild(object, nullptr);
  FcPattern* minimal = FcPatternFilter(pattern, only);
  FcObjectSetDestroy(only);
  bool has = true;
  for (int i = 0; has && i < id; ++i) has = FcPatternRemove(minimal, object, 0);
  FcValue value;
  if (!has || FcPatternGet(minimal, object, 0, &value) != FcResultMatch) {
    FcPatternDestroy(minimal);
    return Binding::None;
  }
  while (has) has = FcPatternRemove(minimal, object, 1);

  FcLangSet* strong_lang = FcLangSetCreate();
  FcLangSetAdd(strong_lang, text("nomatchlang"));
  FcPattern* strong = FcPatternDuplicate(minimal);
  FcPatternAddLangSet(strong, FC_LANG, strong_lang);
  FcLangSet* weak_lang = FcLangSetCreate();
  FcLangSetAdd(weak_lang, text("matchlang"));
  FcPattern* weak = FcPatternCreate();
  FcPatternAddString(weak, object, text("nomatchstring"));
  FcPatternAddLangSet(weak, FC_LANG, weak_lang);
  FcFontSet* candidates = FcFontSetCreate();
  FcFontSetAdd(candidates, strong);
  FcFontSetAdd(candidates, weak);
  FcPatternAddLangSet(minimal, FC_LANG, weak_lang);

  FcFontSet* sets[1] = {candidates};
  FcResult result;
  FcPattern* match = FcFontSetMatch(config, sets, 1, minimal, &result);
  Binding binding = Binding::Strong;
  FcLangSet* langs = nullptr;
  if (match && FcPatternGetLangSet(match, FC_LANG, 0, &langs) == FcResultMatch &&
      FcLangSetHasLang(langs, text("matchlang")) == FcLangEqual)
    binding = Binding::Weak;
  if (match) FcPatternDestroy(match);
  FcFontSetDestroy(candidates);
  FcLangSetDestroy(strong_lang);
  FcLangSetDestroy(weak_lang);
  FcPatternDestroy(minimal);
  return binding;
}

// Drops the values of `object` behind its last strong one; all weak: all stay.
// The configuration leaves each value bound weak or strong, and fontconfig
// names the binding: the probe match above runs only for a value bound
// otherwise (the font manager probes every value; the outcome is the same,
// the probe's cost grows with the square of the values, some 135 here).
void drop_weak_tail(FcPattern* pattern, const char* object) {
  int last_strong = -1, count = 0;
  bool known = false;
  FcPatternIter iter;
  FcPatternIterStart(pattern, &iter);
  if (FcPatternFindIter(pattern, &iter, object)) {
    known = true;
    count = FcPatternIterValueCount(pattern, &iter);
    for (int id = 0; id < count && known; ++id) {
      FcValue value;
      FcValueBinding binding;
      if (FcPatternIterGetValue(pattern, &iter, id, &value, &binding) != FcResultMatch) known = false;
      else if (binding == FcValueBindingStrong) last_strong = id;
      else if (binding != FcValueBindingWeak) known = false;
    }
  }
  if (!known) {
    FcObjectSet* only = FcObjectSetBuild(object, nullptr);
    FcPattern* minimal = FcPatternFilter(pattern, only);
    FcObjectSetDestroy(only);
    last_strong = -1;
    count = 0;
    // An empty configuration, for the test match's render step only.
    FcConfig* config = FcConfigCreate();
    for (int id = 0;; ++id) {
      Binding b = binding_of(config, minimal, object, 0);
      if (b == Binding::None) {
        count = id;
        break;
      }
      if (b == Binding::Strong) last_strong = id;
      FcPatternRemove(minimal, object, 0);
    }
    FcConfigDestroy(config);
    FcPatternDestroy(minimal);
  }
  if (last_strong < 0) return;
  for (int id = last_strong + 1; id < count; ++id) FcPatternRemove(pattern, object, last_strong + 1);
}

bool any_family_in_common(FcPattern* font, FcPattern* pattern) {
  FcChar8* a = nullptr;
  for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &a) == FcResultMatch; ++i) {
    FcChar8* b = nullptr;
    for (int j = 0; FcPatternGetString(pattern, FC_FAMILY, j, &b) == FcResultMatch; ++j)
      if (FcStrCmpIgnoreCase(a, b) == 0) return true;
  }
  return false;
}

bool readable(FcPattern* font) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) return false;
  std::string path = reinterpret_cast<const char*>(file);
  if (const FcChar8* root = FcConfigGetSysRoot(nullptr); root && *root) path = reinterpret_cast<const char*>(root) + path;
  return ::access(path.c_str(), R_OK) == 0;
}

bool lookup(const std::string& family) {
  if (family.empty()) return false;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, text(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcPattern* strong = FcPatternDuplicate(pattern);
  drop_weak_tail(strong, FC_FAMILY);
  FcResult result;
  FcPattern* font = FcFontMatch(nullptr, pattern, &result);
  bool found = font && readable(font) && any_family_in_common(font, strong);
  if (font) FcPatternDestroy(font);
  FcPatternDestroy(strong);
  FcPatternDestroy(pattern);
  return found;
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The name the engine tries when a family finds no font.
std::optional<std::string> alternate(const std::string& family) {
  static const std::pair<std::string_view, std::string_view> pairs[] = {
      {"arial", "Helvetica"}, {"helvetica", "Arial"}, {"times", "Times New Roman"},
      {"times new roman", "Times"}, {"courier", "Courier New"}, {"courier new", "Courier"}};
  for (const auto& [name, other] : pairs)
    if (same_letters(family, name)) return std::string(other);
  return std::nullopt;
}

std::mutex cache_mutex;
std::map<std::string, bool>& cache() {
  static std::map<std::string, bool> c;
  return c;
}

}  // namespace

bool family_available(const std::string& family) {
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache().find(family); it != cache().end()) return it->second;
  }
  bool found = lookup(family);
  if (!found)
    if (auto other = alternate(family)) found = lookup(*other);
  std::lock_guard lock(cache_mutex);
  cache()[family] = found;
  return found;
}

std::vector<std::string> missing_families(const std::vector<std::string>& families) {
  std::vector<std::string> out;
  for (const auto& f : families)
    if (!family_available(f)) out.push_back(f);
  return out;
}

}  // namespace tw::fonts
