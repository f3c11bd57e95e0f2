/*
 * Holds the built-in configuration to fixed values and checks two things that go with it, the
 * default window icon and the link pattern. app_config() hands out one constant object whose
 * window() finds a window by label; the icon is read as raw RGBA bytes, and link_opener_allows()
 * is run over a table of addresses. A deliberate change of a setting has to be repeated here.
 */
#include <gtest/gtest.h>

#include <regex>

#include "appconfig/app_config.hpp"

using namespace tw::appconfig;

TEST(AppConfig, Values) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.product_name, "Tallowick");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "io.tallowick.desktop.agent-frontend");
  EXPECT_EQ(c.identifier.size(), 35u);
  EXPECT_TRUE(std::regex_match(c.identifier, std::regex("[a-z.-]+")));
  // regex_match must cover the whole text, so port 1420 and the closing slash are required while
  // the host is left open.
  EXPECT_TRUE(std::regex_match(c.dev_url, std::regex("http://[^/:]+:1420/"))) << c.dev_url;
  EXPECT_EQ(c.frontend_dist, "../build");
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"}));
  EXPECT_TRUE(c.file_protocol_scope.empty());
  EXPECT_TRUE(c.link_opener_open);

  EXPECT_EQ(c.package.name, "Tallowick");
  EXPECT_EQ(c.package.package_name, "tallowick");
  EXPECT_EQ(c.package.description, "Native Desktop-App für Claude Code");
  EXPECT_EQ(c.package.version_text, "0.1.0");
  EXPECT_EQ(c.package.version.major, 0);
  EXPECT_EQ(c.package.version.minor, 1);
  EXPECT_EQ(c.package.version.patch, 0);
  EXPECT_EQ(c.package.authors.size(), 1u);
}

TEST(AppConfig, MainWindow) {
  const AppConfig& c = app_config();
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  // A label that is not configured gives a null pointer, so callers must check before they use the
  // result.
  EXPECT_EQ(c.window("presentation"), nullptr);
  EXPECT_EQ(w->title, "Tallowick");
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->width, 1400);
  EXPECT_EQ(w->height, 900);
  EXPECT_EQ(w->min_width, 800);
  EXPECT_EQ(w->min_height, 600);
  for (bool on : {w->create, w->center, w->decorations, w->visible, w->resizable, w->maximizable, w->minimizable,
                  w->closable, w->focus, w->file_drop_enabled})
    EXPECT_TRUE(on);
  for (bool off : {w->fullscreen, w->maximized, w->always_on_top, w->skip_taskbar}) EXPECT_FALSE(off);
}

TEST(AppConfig, DefaultIconIsTheFirstBundleIconAsRgba) {
  std::string_view px = default_window_icon_rgba();
  // Four bytes per pixel. The size is asserted because the lambda below indexes without a bounds
  // check.
  ASSERT_EQ(px.size(), size_t(kDefaultIconSize * kDefaultIconSize * 4));
  // Rows follow each other, channels run red, green, blue, alpha. The cast matters where char is
  // signed: an alpha of 255 would otherwise read as -1.
  auto at = [&](int x, int y, int ch) { return static_cast<unsigned char>(px[(y * kDefaultIconSize + x) * 4 + ch]); };
  EXPECT_EQ(at(0, 0, 3), 0);       // rounded corner: transparent
  EXPECT_EQ(at(16, 24, 3), 255);   // the letter's stem: opaque accent blue
  EXPECT_GT(at(16, 24, 2), 200);
  EXPECT_LT(at(16, 24, 0), 100);
}

TEST(LinkOpener, Pattern) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"mailto:ab", true},
      {"mailto:team@tallowick.io", true},
      {"tel:0301234", true},
      {"https://example.org/pfad?x=1", true},
      {"http://localhost:8080", true},
      {"https://ab", true},
      {"https://a", false},  // one letter and nothing more
      {"mailto:a", false},
      {"tel:", false},
      {"https://", false},
      {"https://-x.org", false},
      {"ftp://example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.org", false},
      {" https://example.org", false},
      {"xhttps://example.org", false},
      {"text\nhttps://example.org", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(link_opener_allows(c.url), c.allowed) << c.url;
}
