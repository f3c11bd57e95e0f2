// The web view's family lookup: an installed family is found under its own
// name and in any letter case, a name no font carries is not, and the list
// answer keeps the missing names in their order.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>

#include "fonts/families.hpp"

namespace {

// A family of an installed, readable font, taken from fontconfig itself.
std::string installed_family() {
  FcPattern* all = FcPatternCreate();
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, FC_FILE, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, all, fields);
  std::string family;
  for (int i = 0; fonts && i < fonts->nfont && family.empty(); ++i) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &name) == FcResultMatch) family = reinterpret_cast<char*>(name);
  }
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(fields);
  FcPatternDestroy(all);
  return family;
}

TEST(FontFamilies, InstalledFoundInAnyCaseUnknownNot) {
  std::string family = installed_family();
  if (family.empty()) GTEST_SKIP() << "keine Schrift installiert";
  EXPECT_TRUE(tw::fonts::family_available(family)) << family;
  std::string upper = family;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(tw::fonts::family_available(upper)) << upper;
  // fontconfig's configuration falls back to some font for any name: that match must not count.
  EXPECT_FALSE(tw::fonts::family_available("Tallowick Keine Solche Schrift"));
  EXPECT_FALSE(tw::fonts::family_available(""));
}

TEST(FontFamilies, MissingKeepsOrder) {
  std::string family = installed_family();
  if (family.empty()) GTEST_SKIP() << "keine Schrift installiert";
  auto missing = tw::fonts::missing_families({"Zzz Fehlt Eins", family, "Zzz Fehlt Zwei", family});
  EXPECT_EQ(missing, (std::vector<std::string>{"Zzz Fehlt Eins", "Zzz Fehlt Zwei"}));
}

// system-ui goes to fontconfig as the web view hands it over: its alias in the
// configuration decides, an alias naming no installed font finds none.
TEST(FontFamilies, SystemUiAnsweredByItsAlias) {
  std::string family = installed_family();
  if (family.empty()) GTEST_SKIP() << "keine Schrift installiert";
  // The machine's fonts, none of its rules: only the alias given.
  std::string dirs;
  auto add = [&](FcStrList* list, const char* tag) {
    for (FcChar8* d; list && (d = FcStrListNext(list));)
      dirs += std::string("<") + tag + ">" + reinterpret_cast<const char*>(d) + "</" + tag + ">";
    if (list) FcStrListDone(list);
  };
  add(FcConfigGetFontDirs(nullptr), "dir");
  add(FcConfigGetCacheDirs(nullptr), "cachedir");
  auto with_alias = [&](const std::string& prefer) {
    std::string xml = "<?xml version=\"1.0\"?><fontconfig>" + dirs +
                      "<alias binding=\"strong\"><family>system-ui</family><prefer><family>" + prefer +
                      "</family></prefer></alias></fontconfig>";
    FcConfig* config = FcConfigCreate();
    EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue));
    EXPECT_TRUE(FcConfigBuildFonts(config));
    return config;
  };
  FcConfig* before = FcConfigReference(nullptr);
  // Each name is answered once per process: the two cases differ in their letters.
  FcConfigSetCurrent(with_alias(family));
  EXPECT_TRUE(tw::fonts::family_available("system-ui"));
  FcConfigSetCurrent(with_alias("Tallowick Keine Solche Oberflaechenschrift"));
  EXPECT_EQ(tw::fonts::missing_families({"System-UI"}), std::vector<std::string>{"System-UI"});
  FcConfigSetCurrent(before);
  FcConfigDestroy(before);
}

}  // namespace
