#pragma once
// The headless application handle: no windows are drawn; events and window
// operations are recorded (and optionally passed to a listener).
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "common/app_handle.hpp"

namespace tw {

class HeadlessApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    json payload;
  };
  using Listener = std::function<void(const std::string&, const json&)>;

  HeadlessApp();

  bool window_exists(const std::string& label) override;
  bool window_open(const WindowSpec& spec) override;
  void window_show(const std::string& label) override;
  void window_hide(const std::string& label) override;
  void window_close(const std::string& label) override;
  void window_focus(const std::string& label) override;
  void window_unminimize(const std::string& label) override;
  void window_minimize(const std::string& label) override;
  std::filesystem::path data_dir() override;
  std::filesystem::path cache_dir() override;
  void exit(int code) override;
  void restart() override;
  void restart_from(const std::filesystem::path& program) override;

  void set_listener(Listener l);
  // Told of every restart request with the file the program would start from
  // (its own executable for a plain restart).
  void set_restart_listener(std::function<void(const std::filesystem::path&)> l);
  std::vector<Event> events() const;
  std::vector<std::string> window_ops() const;  // "open:<label>", "show:<label>", …
  std::optional<int> exit_code() const;
  bool restarted() const;
  std::optional<std::filesystem::path> restart_program() const;

 protected:
  void deliver_event(const std::string& event, const json& payload) override;

 private:
  mutable std::mutex m_;
  Listener listener_;
  std::vector<Event> events_;
  std::vector<std::string> ops_;
  std::set<std::string> windows_;
  std::optional<int> exit_code_;
  bool restarted_ = false;
  std::optional<std::filesystem::path> restart_program_;
  std::function<void(const std::filesystem::path&)> restart_listener_;
};

}  // namespace tw
