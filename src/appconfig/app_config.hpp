#pragma once
// The application configuration, compiled in from config/app.json when the
// program is built. Nothing here is read from disk or changed at run time.
#include <string>
#include <string_view>
#include <vector>

namespace tw::appconfig {

struct WindowConfig {
  std::string label, title, url;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool create = true, center = false, decorations = true, visible = true, resizable = true;
  bool maximizable = true, minimizable = true, closable = true, focus = true;
  bool fullscreen = false, maximized = false, always_on_top = false, skip_taskbar = false;
  bool file_drop_enabled = true;
};

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name, package_name, description;
  std::string version_text;
  SemVer version;
  std::vector<std::string> authors;
};

struct AppConfig {
  std::string product_name, version, identifier;
  std::vector<WindowConfig> windows;
  std::string dev_url;        // page server of a development build
  std::string frontend_dist;  // page build folder, relative to config/
  std::vector<std::string> bundle_icons;
  bool link_opener_open = false;
  std::string link_opener_pattern;
  std::vector<std::string> file_protocol_scope;  // empty: no disk file reachable
  PackageInfo package;

  // The window with this label, or nullptr.
  const WindowConfig* window(std::string_view label) const;
};

const AppConfig& app_config();

// The link opener's check of an address ("mailto:", "tel:", "http(s)://").
bool link_opener_allows(std::string_view url);

// The first bundle icon decoded at build time: 32*32 pixels, 8-bit RGBA.
std::string_view default_window_icon_rgba();
constexpr int kDefaultIconSize = 32;

}  // namespace tw::appconfig
