// The GTK/WebKit application: its lifetime and threads, start and run loop,
// the page origin, host events to the pages and the builder. Windows, page
// calls, navigation and facility calls have files of their own beside it.
#include "shell/gtk_app.hpp"

#include <fmt/core.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/console.hpp"
#include "common/paths.hpp"

namespace tw::shell {

namespace {

// Set once, before the application is built, by a test program's entry.
std::optional<TestDoors> installed_doors;

}  // namespace

void install_test_doors(TestDoors doors) { installed_doors = std::move(doors); }
const TestDoors* test_doors() { return installed_doors ? &*installed_doors : nullptr; }

namespace {

// What the web processes may hold before they give back (see GtkApp::start):
// the line at 0.1 × 1,024 MB, the strict one at 0.5 × 1,024 MB.
constexpr guint kWebMemoryLimitMb = 1024;
constexpr double kWebGiveBackAt = 0.1;
constexpr double kWebStrictAt = 0.5;

// The process's own arguments and executable, for a restart in place and to
// tell whether WebKitWebDriver started us.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// WebKitWebDriver names the inspector address it connects to in the
// environment of the program it starts; only then may the program be driven.
bool started_by_webdriver() {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  return server && *server;
}

// ---- signal trampolines -------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkApp*>(data)->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Tallowick");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// ---- the page origin ------------------------------------------------------

void finish_status(WebKitURISchemeRequest* request, guint status, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers with `body`, which the response's bytes own from now on.
void finish_body(WebKitURISchemeRequest* request, std::string body, const std::string& content_type,
                 const std::string& csp) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) { static_cast<GtkApp*>(data)->serve(request); }

}  // namespace

// ---- lifetime and threads ---------------------------------------------------

void GtkApp::serve(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_page(uri)) {
    finish_status(request, 404, "unbekannte Adresse: " + uri);
    return;
  }
  std::string_view path = std::string_view(uri).substr(kOrigin.size());
  if (path.rfind(kAnswerPath, 0) == 0) {
    // Only the page the answer was made for gets it, and only once.
    std::string token(path.substr(kAnswerPath.size()));
    WebKitWebView* asking = webkit_uri_scheme_request_get_web_view(request);
    for (auto& [label, w] : windows_) {
      if (w->view != asking) continue;
      auto it = w->answers.find(token);
      if (it == w->answers.end()) break;
      std::string text = std::move(it->second.text);
      w->answers.erase(it);
      finish_body(request, std::move(text), "application/json; charset=utf-8", "");
      return;
    }
    finish_status(request, 404, "Antwort nicht (mehr) abrufbar");
    return;
  }
  PageFile served = app_context_.serve(path);
  if (!served.found) {
    finish_status(request, 404, served.error);
    return;
  }
  finish_body(request, std::move(served.body), served.content_type, app_context_.content_security_policy);
}

bool GtkApp::holds(const Window* w) const {
  for (const auto& [label, own] : windows_)
    if (own.get() == w) return true;
  return false;
}

GtkApp::GtkApp() : main_thread_(std::this_thread::get_id()) {}

GtkApp::~GtkApp() {
  if (context_) g_object_unref(context_);
  if (loop_) g_main_loop_unref(loop_);
}

void GtkApp::post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

bool GtkApp::start(const AppContext& context, std::string* error) {
  main_thread_ = std::this_thread::get_id();
  app_context_ = context;
  if (!app_context_.serve || !app_context_.facility_check || !app_context_.link_allowed) {
    *error = "kein Anwendungskontext";
    return false;
  }
  // The desktop knows the program by its identifier: it is the Wayland app id
  // (the program name) and both halves of the X11 WM_CLASS, as the installed
  // .desktop entry (its file name, StartupWMClass and icon) names it. GTK's
  // start sets the class from the program name, capitalised: set it after.
  g_set_prgname(app_context_.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    *error =
        "Keine grafische Anzeige gefunden: Tallowick braucht einen Desktop (DISPLAY oder WAYLAND_DISPLAY ist nicht "
        "gesetzt oder nicht erreichbar)";
    return false;
  }
  gdk_set_program_class(app_context_.identifier.c_str());
  automation_ = started_by_webdriver();

  std::string data = (data_dir() / "webkit").string();
  std::string cache = (cache_dir() / "webkit").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // A web process holding more than about 100 MB of its own gives back, at
  // WebKit's own check every 30 s, what it keeps only in case: caches and its
  // allocator's free pages. Without it a long run of turns keeps what every
  // answer once drew (WebKit's own line lies at a third of 3 GB). The limit
  // only places that line and the strict one at 512 MB; no process is ended
  // for its size (the kill threshold stays off).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, kWebGiveBackAt);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, kWebStrictAt);
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                             "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data_manager);
  // One page app with its files in memory: no page cache between documents.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), on_scheme_request, this, nullptr);
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  for (const auto& w : app_context_.windows) {
    if (!create_window(w.spec, w.visible)) {
      *error = fmt::format("Fenster {} konnte nicht erstellt werden", w.spec.label);
      return false;
    }
    if (!w.resizable) gtk_window_set_resizable(GTK_WINDOW(windows_[w.spec.label]->window), FALSE);
  }
  return true;
}

int GtkApp::run(const RunEventHandler& on_event) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  running_ = true;
  // The setup hook runs once the loop turns and the configured windows exist.
  struct Start {
    GtkApp* app;
    const RunEventHandler* on_event;
  };
  auto* start = new Start{this, &on_event};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer d) -> gboolean {
        auto* s = static_cast<Start*>(d);
        if (s->app->setup_) s->app->setup_(*s->app);
        if (*s->on_event) (*s->on_event)(*s->app, RunEvent::Ready);
        return G_SOURCE_REMOVE;
      },
      start, [](gpointer d) { delete static_cast<Start*>(d); });
  if (!quitting_) g_main_loop_run(loop_);
  quitting_ = true;
  running_ = false;
  // The windows close with the loop.
  while (!windows_.empty()) {
    auto* w = windows_.begin()->second.get();
    gtk_widget_destroy(w->window);  // window_destroyed removes it
  }
  if (on_event) on_event(*this, RunEvent::Exit);
  if (restart_) {
    std::string exe = restart_program_.empty() ? executable_path() : restart_program_;
    std::vector<std::string> args = process_args();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    if (!exe.empty()) ::execv(exe.c_str(), argv.data());
    console::err("Neustart fehlgeschlagen: {}", std::strerror(errno));
    return 1;
  }
  return exit_code_;
}

void GtkApp::quit(int code) {
  exit_code_ = code;
  quitting_ = true;
  if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

void GtkApp::exit(int code) {
  post([this, code] { quit(code); });
}

void GtkApp::restart() {
  post([this] {
    restart_ = true;
    quit(0);
  });
}

void GtkApp::restart_from(const std::filesystem::path& program) {
  post([this, program = program.string()] {
    restart_ = true;
    restart_program_ = program;
    quit(0);
  });
}

std::filesystem::path GtkApp::data_dir() { return app_data_dir(); }
std::filesystem::path GtkApp::cache_dir() { return app_cache_dir(); }

// ---- events --------------------------------------------------------------------

void GtkApp::deliver_event(const std::string& event, const json& payload) {
  // Serialised on the caller's thread; handed to the pages once per frame.
  queue_event({event, payload.dump(-1, ' ', false, json::error_handler_t::replace), std::nullopt});
}

void GtkApp::queue_event(PageEvent event) {
  auto delay = events_.add(std::move(event));
  if (!delay) return;
  auto flush = [](gpointer self) -> gboolean {
    static_cast<GtkApp*>(self)->flush_events();
    return G_SOURCE_REMOVE;
  };
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*delay).count();
  if (ms <= 0) g_idle_add_full(G_PRIORITY_DEFAULT, flush, this, nullptr);
  else g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), flush, this, nullptr);
}

void GtkApp::flush_events() {
  auto batch = events_.take();
  if (batch.empty()) return;
  std::vector<const PageEvent*> last;
  std::string script;
  for (auto& [label, w] : windows_) {
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_own_page(uri)) continue;
    std::vector<const PageEvent*> mine;
    for (const auto& e : batch)
      if ((!e.only || *e.only == label) && w->listeners.listens(e.name)) mine.push_back(&e);
    if (mine.empty()) continue;
    if (mine != last) {
      script = events_script(mine);
      last = std::move(mine);
    }
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// ---- the builder -------------------------------------------------------------------

Builder::Builder() : app_(std::make_shared<GtkApp>()) {}
Builder& Builder::plugin(Facility facility) {
  app_->add_facility(std::move(facility));
  return *this;
}
StateRegistry& Builder::states() { return app_->states(); }
Builder& Builder::setup(SetupHook hook) {
  app_->set_setup(std::move(hook));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  app_->set_command_handler(std::move(handler));
  return *this;
}
std::optional<App> Builder::build(const AppContext& context, std::string* error) {
  if (!app_->start(context, error)) return std::nullopt;
  return App(app_);
}

int App::run(RunEventHandler on_event) { return app_->run(on_event); }
AppHandle& App::handle() { return *app_; }

}  // namespace tw::shell
