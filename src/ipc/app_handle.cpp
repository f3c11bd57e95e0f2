/*
 * Checks event names against a fixed ASCII set before events go to deliver_event, so a refused
 * name is logged and dropped.
 */
#include "ipc/app_handle.hpp"

#include <fmt/core.h>

#include "common/console.hpp"

namespace tw {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Judged byte by byte: "tool:done_1" passes, while a space, a dot or either byte of a UTF-8
    // "ä" fails.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_event_name_text(std::string_view name) {
  return fmt::format(
      "Ungültiger Ereignisname \"{}\": erlaubt sind nur Buchstaben, Ziffern, \"-\", \"/\", \":\" und \"_\"",
      name);
}

void AppHandle::emit(const std::string& event, const json& payload) {
  if (!valid_event_name(event)) {
    console::err("⚠️ Ereignis verworfen: {}", invalid_event_name_text(event));
    return;
  }
  deliver_event(event, payload);
}

}  // namespace tw
