/*
 * Lets an event through to the shell's deliver_event only under a valid name, and keeps handlers
 * that wait for a window to close. on_window_destroyed and window_gone share the handler map under
 * destroyed_m_: whichever takes an entry out first runs it, so a handler runs at most once.
 */
#include "common/app_handle.hpp"

#include <fmt/core.h>

#include <vector>

#include "common/console.hpp"

namespace tw {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Plain ASCII ranges, so the locale plays no part: the "ü" of a UTF-8 name fails at its first
    // byte, 0xC3.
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

void AppHandle::on_window_destroyed(const std::string& label, std::function<void()> handler) {
  uint64_t id;
  {
    std::lock_guard g(destroyed_m_);
    id = next_handler_id_++;
    destroyed_handlers_.emplace(id, DestroyedHandler{label, std::move(handler)});
  }
  // Asked only after the handler is stored: the other way round, a window closing in between would
  // leave it waiting for good. The lock is released first, as the shell's main thread may need it
  // in window_gone while answering this.
  if (window_exists(label)) return;
  // The window went before (or while) the handler was attached: unless its
  // destruction has taken the handler already, it runs now.
  std::function<void()> run;
  {
    std::lock_guard g(destroyed_m_);
    auto it = destroyed_handlers_.find(id);
    if (it == destroyed_handlers_.end()) return;
    run = std::move(it->second.run);
    destroyed_handlers_.erase(it);
  }
  if (run) run();
}

void AppHandle::window_gone(const std::string& label) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard g(destroyed_m_);
    for (auto it = destroyed_handlers_.begin(); it != destroyed_handlers_.end();) {
      if (it->second.label == label) {
        run.push_back(std::move(it->second.run));
        it = destroyed_handlers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Run without the lock, so a handler may itself call on_window_destroyed; the mutex is not
  // recursive.
  for (auto& h : run) {
    try {
      if (h) h();
    } catch (const std::exception& e) {
      console::err("⚠️ Fenster {}: Nachricht über das Schließen fehlgeschlagen: {}", label, e.what());
    }
  }
}

}  // namespace tw
