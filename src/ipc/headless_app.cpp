/*
 * Stands in for a windowed application by recording what it is asked to do: events, window
 * operations, the exit code and restarts. One mutex guards all of this state, and the getters
 * return copies taken under it. Listeners are copied under the lock and called after it is
 * released, so they may call back into this object.
 */
#include "ipc/headless_app.hpp"

#include "common/paths.hpp"

namespace tw {

HeadlessApp::HeadlessApp() { windows_.insert("main"); }

void HeadlessApp::deliver_event(const std::string& event, const json& payload) {
  Listener l;
  {
    std::lock_guard g(m_);
    events_.push_back({event, payload});
    l = listener_;
  }
  if (l) l(event, payload);
}

bool HeadlessApp::window_exists(const std::string& label) {
  std::lock_guard g(m_);
  return windows_.count(label) > 0;
}
bool HeadlessApp::window_open(const WindowSpec& spec) {
  std::lock_guard g(m_);
  ops_.push_back("open:" + spec.label);
  // False when the label is already open; the operation is recorded in either case.
  return windows_.insert(spec.label).second;
}
void HeadlessApp::window_show(const std::string& label) {
  std::lock_guard g(m_);
  ops_.push_back("show:" + label);
}
void HeadlessApp::window_hide(const std::string& label) {
  std::lock_guard g(m_);
  ops_.push_back("hide:" + label);
}
void HeadlessApp::window_close(const std::string& label) {
  bool gone;
  {
    std::lock_guard g(m_);
    ops_.push_back("close:" + label);
    gone = windows_.erase(label) > 0;
  }
  // Runs unlocked, and only if the label was open: closing "main" twice records two operations but
  // reports one closed window.
  if (gone) window_gone(label);
}
void HeadlessApp::window_focus(const std::string& label) {
  std::lock_guard g(m_);
  ops_.push_back("focus:" + label);
}
void HeadlessApp::window_unminimize(const std::string& label) {
  std::lock_guard g(m_);
  ops_.push_back("unminimize:" + label);
}
void HeadlessApp::window_minimize(const std::string& label) {
  std::lock_guard g(m_);
  ops_.push_back("minimize:" + label);
}
std::filesystem::path HeadlessApp::data_dir() { return app_data_dir(); }
std::filesystem::path HeadlessApp::cache_dir() { return app_cache_dir(); }
// Ends nothing: the code is kept for exit_code(), and a later call overwrites it.
void HeadlessApp::exit(int code) {
  std::lock_guard g(m_);
  exit_code_ = code;
}
void HeadlessApp::restart() {
  std::error_code ec;
  // A failed read does not throw; it gives an empty path, and the restart is still recorded and
  // reported with it.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  restart_from(self);
}
void HeadlessApp::restart_from(const std::filesystem::path& program) {
  std::function<void(const std::filesystem::path&)> l;
  {
    std::lock_guard g(m_);
    restarted_ = true;
    restart_program_ = program;
    // Recorded before the listener runs, so restarted() and restart_program() already answer for
    // this request inside it.
    l = restart_listener_;
  }
  if (l) l(program);
}
void HeadlessApp::set_restart_listener(std::function<void(const std::filesystem::path&)> l) {
  std::lock_guard g(m_);
  restart_listener_ = std::move(l);
}
std::optional<std::filesystem::path> HeadlessApp::restart_program() const {
  std::lock_guard g(m_);
  return restart_program_;
}
void HeadlessApp::set_listener(Listener l) {
  std::lock_guard g(m_);
  listener_ = std::move(l);
}
std::vector<HeadlessApp::Event> HeadlessApp::events() const {
  std::lock_guard g(m_);
  return events_;
}
std::vector<std::string> HeadlessApp::window_ops() const {
  std::lock_guard g(m_);
  return ops_;
}
std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard g(m_);
  return exit_code_;
}
bool HeadlessApp::restarted() const {
  std::lock_guard g(m_);
  return restarted_;
}

}  // namespace tw
