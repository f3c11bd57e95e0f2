/*
 * Builds the compiled-in configuration on first use and answers window and link questions from
 * that one copy.
 */
#include "appconfig/app_config.hpp"

#include <regex>

#include "appconfig/config_data.hpp"

namespace tw::appconfig {

// The pointer leads into `windows` and lasts only while that vector is unchanged; of two equal
// labels the first wins.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

const AppConfig& app_config() {
  static const AppConfig config = detail::make_app_config();
  return config;
}

bool link_opener_allows(std::string_view url) {
  const AppConfig& c = app_config();
  if (!c.link_opener_open) return false;
  static const std::regex pattern(c.link_opener_pattern, std::regex::ECMAScript);
  return std::regex_search(url.begin(), url.end(), pattern);
}

std::string_view default_window_icon_rgba() { return detail::kDefaultIconRgba; }

}  // namespace tw::appconfig
