#pragma once
// Pictures of the desktop and one virtual X display. A picture is a PNG that
// a screenshot program writes into the temporary directory; it is read,
// removed and handed on as Base64.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace tw::programs {

struct XvfbState {
  bool running = false;
  uint16_t display_num = 1;
  std::optional<uint32_t> pid;
  std::string resolution = "1920x1080x24";
};
json to_json(const XvfbState& s);

// Base64 of the picture, or CommandError.
std::string capture_screenshot(bool region);

bool valid_resolution(const std::string& resolution);

XvfbState xvfb_start(uint16_t display_num, const std::string& resolution);
XvfbState xvfb_status();
XvfbState xvfb_stop();
std::string xvfb_screenshot(uint16_t display_num);

}  // namespace tw::programs
