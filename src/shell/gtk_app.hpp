#pragma once
// The GTK/WebKit application: windows by label, each with one web view on
// our page origin; page calls and host events; the real AppHandle.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/event_batch.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"

namespace tw::shell {

// A large answer the page fetches from its address instead of getting it as
// the call's reply.
struct FetchedAnswer {
  std::string text;
  gint64 made = 0;  // monotonic µs
};

struct Window {
  GtkApp* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  ListenerBook listeners;
  bool test_foreign = false;  // a test window that shows a page not ours
  bool own_process = false;   // not in the first window's web process
  // Large answers waiting for the page to fetch them, by their token (main
  // thread): each is served once, to this window's page only.
  std::map<std::string, FetchedAnswer> answers;
};

// Opens an address with the desktop's default handler; false with the
// reason (for example no handler for the scheme) in *error.
bool open_link(const std::string& uri, std::string* error);

class GtkApp : public AppHandle, public std::enable_shared_from_this<GtkApp> {
 protected:
  void deliver_event(const std::string& event, const json& payload) override;

 public:
  GtkApp();
  ~GtkApp() override;

  // AppHandle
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

  // Assembly
  void add_facility(Facility f) { facilities_.push_back(std::move(f)); }
  void set_setup(SetupHook h) { setup_ = std::move(h); }
  void set_command_handler(CommandHandler h) { handler_ = std::move(h); }
  // Called on the main thread for every window opened after setup.
  void set_view_hook(std::function<void(Window&)> h) { view_hook_ = std::move(h); }
  bool start(const AppContext& context, std::string* error);
  int run(const RunEventHandler& on_event);

  // For facilities and tests (main thread).
  const AppContext& app_context() const { return app_context_; }
  Window* find(const std::string& label);
  // Whether the window is still open.
  bool holds(const Window* w) const;
  GtkWindow* gtk_window(const std::string& label);
  // Hands the events gathered so far to every window that listens to them
  // (an event for one window only to that one), one script per window; main
  // thread.
  void flush_events();
  // Opens a window that shows a page not ours (test builds only use it).
  bool open_foreign_test_window(const std::string& label, const std::string& html, const std::string& base_uri);

  // Runs `fn` on the main thread: now when called there, else queued.
  void post(std::function<void()> fn);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Signal entry points (static trampolines in the .cpp call these).
  void handle_call(Window& w, JSCValue* message, WebKitScriptMessageReply* reply);
  // A page's request for an address of ours: a file of the page, or a large
  // answer it was sent to fetch.
  void serve(WebKitURISchemeRequest* request);
  gboolean decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void window_destroyed(Window* w);
  WebKitWebView* automation_view();

 private:
  Window* create_window(const WindowSpec& spec, bool visible);
  WebKitWebView* make_view(Window& w);
  template <typename R>
  R sync(std::function<R()> fn, R fallback);
  void run_facility(Window& w, const std::string& name, const json& args, Responder respond);
  std::optional<json> run_event_command(Window& w, FacilityCall& call);
  std::optional<json> run_builtin(Window& w, const std::string& family, FacilityCall& call);
  void quit(int code);
  // Gathers an event for the pages and has the main loop flush it in time (any thread).
  void queue_event(PageEvent event);

  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  AppContext app_context_;
  std::vector<Facility> facilities_;
  SetupHook setup_;
  CommandHandler handler_;
  std::function<void(Window&)> view_hook_;
  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread only
  std::atomic<bool> running_{false};
  std::atomic<bool> quitting_{false};
  int exit_code_ = 0;
  bool restart_ = false;
  std::string restart_program_;  // empty: the running executable
  bool automation_ = false;
  bool automation_view_taken_ = false;
  std::uint32_t next_listener_id_ = 0;
  EventBatch events_;
  GMainLoop* loop_ = nullptr;
};

}  // namespace tw::shell
