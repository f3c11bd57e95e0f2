#pragma once
// The seam between commands and the application shell. Commands never touch
// GTK or WebKit; they reach windows, events, directories and the state
// registry through this interface. The GTK shell and the headless runner
// (tests, hostcall) each implement it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/registry.hpp"

namespace tw {

struct WindowSpec {
  std::string label;
  std::string route;   // page path, e.g. "/chat-window"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool decorations = true;
  bool always_on_top = false;
  // A web process of its own instead of the first window's. Loading a page in
  // a web process blocks every page of that process for a time that grows
  // with their documents (about 1 s beside a 1 MB answer), so a window opened
  // while the user works gets its own.
  bool own_process = false;
};

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(std::string_view name);
std::string invalid_event_name_text(std::string_view name);

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // A named event with a JSON payload (null for none) to every window; any
  // thread. A name the page could not listen for is dropped with a warning.
  void emit(const std::string& event, const json& payload);

  // Windows by label; any thread (the shell moves the work to its main thread).
  virtual bool window_exists(const std::string& label) = 0;
  virtual bool window_open(const WindowSpec& spec) = 0;  // false: it existed already
  virtual void window_show(const std::string& label) = 0;
  virtual void window_hide(const std::string& label) = 0;
  virtual void window_close(const std::string& label) = 0;
  virtual void window_focus(const std::string& label) = 0;
  virtual void window_unminimize(const std::string& label) = 0;
  virtual void window_minimize(const std::string& label) = 0;

  // Tells `handler` once that the window `label` has been destroyed (by the
  // user, the window manager or window_close); at once when no such window
  // exists. It runs on the thread that saw the window go (the shell's main
  // thread), so it must not wait for that thread.
  void on_window_destroyed(const std::string& label, std::function<void()> handler);

  // Per-user directories (see common/paths.hpp).
  virtual std::filesystem::path data_dir() = 0;
  virtual std::filesystem::path cache_dir() = 0;

  // Ends the program with a code; restarts it in place (the same file, the
  // same arguments).
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  // Ends the program and starts the given file with the same arguments (after
  // an update the running file is the old, deleted one).
  virtual void restart_from(const std::filesystem::path& program) = 0;

  StateRegistry& states() { return registry_; }

  template <typename T>
  SharedPtr<T> state() const {
    return registry_.try_get<T>();
  }

 protected:
  StateRegistry registry_;

 protected:
  // Hands a checked event to the windows (or records it).
  virtual void deliver_event(const std::string& event, const json& payload) = 0;
  // Called by the shells once a window is gone: runs its destroyed handlers.
  void window_gone(const std::string& label);

 private:
  struct DestroyedHandler {
    std::string label;
    std::function<void()> run;
  };
  std::mutex destroyed_m_;
  uint64_t next_handler_id_ = 0;
  std::map<uint64_t, DestroyedHandler> destroyed_handlers_;
};

}  // namespace tw
