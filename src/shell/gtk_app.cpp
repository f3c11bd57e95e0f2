#include "shell/gtk_app.hpp"

#include <fmt/core.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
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

std::string reply_text(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One page call waiting for its answer. Made and settled on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

void settle(PendingReply* p, const Reply& r) {
  if (r.ok) {
    std::string text = r.value.dump(-1, ' ', false, json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_from_json(p->js, text.c_str());
    if (v) {
      webkit_script_message_reply_return_value(p->reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(p->reply, "Antwort konnte nicht an die Seite übergeben werden");
    }
  } else {
    webkit_script_message_reply_return_error_message(p->reply, reply_text(r.value).c_str());
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  delete p;
}

// ---- signal trampolines -------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->app->handle_call(*w, message, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  return w->app->decide_policy(*w, decision, type);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }  // no pop-ups

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has its own listeners: forget the old page's.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(data)->listeners.clear();
  if (const TestDoors* doors = test_doors(); doors && doors->page_loaded && event == WEBKIT_LOAD_FINISHED)
    doors->page_loaded(*static_cast<Window*>(data));
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->window) gtk_widget_destroy(w->window);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "abgestürzt"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "Speichergrenze überschritten"
                                                                         : "beendet";
  console::err("⚠️ Web-Prozess des Fensters {} {}: Seite wird neu geladen", w->label, why);
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->app->window_destroyed(w);
}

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

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const AppContext& context = static_cast<GtkApp*>(data)->app_context();
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_page(uri)) {
    finish_status(request, 404, "unbekannte Adresse: " + uri);
    return;
  }
  PageFile served = context.serve(std::string_view(uri).substr(kOrigin.size()));
  if (!served.found) {
    finish_status(request, 404, served.error);
    return;
  }
  auto* body = new std::string(std::move(served.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
  const std::string& csp = context.content_security_policy;
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string facility_family(const std::string& name) {
  auto bar = name.find('|');
  return bar == std::string::npos ? std::string() : name.substr(7, bar - 7);
}

}  // namespace

bool open_link(const std::string& uri, std::string* error) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return true;
  if (error) *error = err ? err->message : "unbekannter Fehler";
  if (err) g_error_free(err);
  return false;
}

// ---- lifetime and threads ---------------------------------------------------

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

template <typename R>
R GtkApp::sync(std::function<R()> fn, R fallback) {
  if (on_main_thread()) return fn();
  if (quitting_) return fallback;
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  post([done, fn = std::move(fn)] { done->set_value(fn()); });
  // The loop may end before it runs the job: then the answer is the fallback.
  while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
    if (quitting_) return fallback;
  return fut.get();
}

bool GtkApp::start(const AppContext& context, std::string* error) {
  main_thread_ = std::this_thread::get_id();
  app_context_ = context;
  if (!app_context_.serve || !app_context_.facility_check || !app_context_.link_allowed) {
    *error = "kein Anwendungskontext";
    return false;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    *error =
        "Keine grafische Anzeige gefunden: Tallowick braucht einen Desktop (DISPLAY oder WAYLAND_DISPLAY ist nicht "
        "gesetzt oder nicht erreichbar)";
    return false;
  }
  automation_ = started_by_webdriver();

  std::string data = (data_dir() / "webkit").string();
  std::string cache = (cache_dir() / "webkit").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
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

// ---- windows -----------------------------------------------------------------

Window* GtkApp::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkApp::gtk_window(const std::string& label) {
  Window* w = find(label);
  return w ? GTK_WINDOW(w->window) : nullptr;
}

WebKitWebView* GtkApp::make_view(Window& w) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), &w);
  std::vector<std::string> scripts{label_script(w.label)};
  for (const auto& f : facilities_)
    if (!f.page_script.empty()) scripts.push_back(f.page_script);
  for (const auto& s : scripts) {
    WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
  }

  WebKitSettings* settings = webkit_settings_new();
  const TestDoors* doors = test_doors();
  if (doors) webkit_settings_set_enable_developer_extras(settings, TRUE);
  // Voice input records from the microphone.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (const char* mock = std::getenv("TALLOWICK_TEST_MOCK_CAPTURE"); doors && mock && std::string(mock) == "1")
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  // Later windows share the first window's web process.
  WebKitWebView* related = nullptr;
  for (auto& [label, other] : windows_)
    if (other.get() != &w && other->view && !other->test_foreign) {
      related = other->view;
      break;
    }
  GObject* obj = related ? static_cast<GObject*>(g_object_new(
                               WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                               "settings", settings, "is-controlled-by-automation", automation_, nullptr))
                         : static_cast<GObject*>(g_object_new(
                               WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                               "settings", settings, "is-controlled-by-automation", automation_, nullptr));
  g_object_unref(settings);
  w.content = content;
  auto* view = WEBKIT_WEB_VIEW(obj);
  g_object_unref(content);  // the view holds it
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  return view;
}

Window* GtkApp::create_window(const WindowSpec& spec, bool visible) {
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->app = this;
  w->label = spec.label;
  windows_[spec.label] = std::move(owned);

  w->view = make_view(*w);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = win;
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
  if (spec.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  std::string_view icon = app_context_.icon_rgba;
  const int size = app_context_.icon_size;
  if (size > 0 && icon.size() == static_cast<size_t>(size * size * 4)) {
    GBytes* bytes = g_bytes_new_static(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    gtk_window_set_icon(GTK_WINDOW(win), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), w);
  if (view_hook_) view_hook_(*w);
  webkit_web_view_load_uri(w->view, page_url(spec.route).c_str());
  if (visible) {
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
  }
  return w;
}

bool GtkApp::open_foreign_test_window(const std::string& label, const std::string& html, const std::string& base_uri) {
  return sync<bool>(
      [&]() -> bool {
        if (find(label)) return false;
        auto owned = std::make_unique<Window>();
        Window* w = owned.get();
        w->app = this;
        w->label = label;
        w->test_foreign = true;
        windows_[label] = std::move(owned);
        w->view = make_view(*w);
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w->window), label.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w->window), 400, 300);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), w);
        webkit_web_view_load_html(w->view, html.c_str(), base_uri.c_str());
        gtk_widget_show_all(w->window);
        return true;
      },
      false);
}

void GtkApp::window_destroyed(Window* w) {
  if (w->content) g_signal_handlers_disconnect_by_data(w->content, w);
  if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
  std::string label = w->label;
  bool ours = false;
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second.get() == w) {
    windows_.erase(it);
    ours = true;
  }
  // Those who wait for this window to go are told, unless the program is
  // ending anyway.
  if (ours && !quitting_) window_gone(label);
  // Closing the last window ends the program.
  if (windows_.empty() && !quitting_) quit(0);
}

WebKitWebView* GtkApp::automation_view() {
  // WebDriver's session drives the main window.
  Window* w = find("main");
  if (!w || automation_view_taken_) return nullptr;
  automation_view_taken_ = true;
  return w->view;
}

bool GtkApp::window_exists(const std::string& label) {
  return sync<bool>([this, label] { return find(label) != nullptr; }, false);
}

bool GtkApp::window_open(const WindowSpec& spec) {
  return sync<bool>(
      [this, spec] {
        if (Window* w = find(spec.label)) {
          gtk_window_present(GTK_WINDOW(w->window));
          return false;
        }
        return create_window(spec, true) != nullptr;
      },
      false);
}

void GtkApp::window_show(const std::string& label) {
  post([this, label] {
    if (Window* w = find(label)) gtk_widget_show_all(w->window);
  });
}
void GtkApp::window_hide(const std::string& label) {
  post([this, label] {
    if (Window* w = find(label)) gtk_widget_hide(w->window);
  });
}
void GtkApp::window_close(const std::string& label) {
  post([this, label] {
    if (Window* w = find(label)) gtk_widget_destroy(w->window);
  });
}
void GtkApp::window_focus(const std::string& label) {
  post([this, label] {
    if (Window* w = find(label)) gtk_window_present(GTK_WINDOW(w->window));
  });
}
void GtkApp::window_unminimize(const std::string& label) {
  post([this, label] {
    if (Window* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
  });
}
void GtkApp::window_minimize(const std::string& label) {
  post([this, label] {
    if (Window* w = find(label)) gtk_window_iconify(GTK_WINDOW(w->window));
  });
}

// ---- events --------------------------------------------------------------------

void GtkApp::deliver_event(const std::string& event, const json& payload) {
  // Serialised once, evaluated in every window that listens.
  auto script = std::make_shared<const std::string>(event_script(event, payload));
  post([this, event, script] { deliver(event, script, nullptr); });
}

void GtkApp::deliver(const std::string& event, const std::shared_ptr<const std::string>& script,
                     const std::string* only) {
  for (auto& [label, w] : windows_) {
    if (only && label != *only) continue;
    if (!w->listeners.listens(event)) continue;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_own_page(uri)) continue;
    webkit_web_view_evaluate_javascript(w->view, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// ---- page calls ------------------------------------------------------------------

void GtkApp::handle_call(Window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  auto self = shared_from_this();
  Responder respond = [self, pending](Reply r) {
    self->post([pending, r = std::move(r)] { settle(pending, r); });
  };

  // Only our own pages reach the host.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !is_own_page(uri)) {
    respond(Reply::reject(kForeignPageRefusal));
    return;
  }
  std::string error;
  std::optional<PageCall> call;
  if (char* text = jsc_value_to_json(message, 0)) {
    call = parse_page_call_text(text, &error);
    g_free(text);
  } else {
    call = parse_page_call(json(), &error);
  }
  if (!call) {
    respond(Reply::reject(error));
    return;
  }
  if (call->cmd.rfind("plugin:", 0) == 0) {
    if (auto refusal = app_context_.facility_check(w.label, call->cmd)) {
      respond(Reply::reject(*refusal));
      return;
    }
    run_facility(w, call->cmd, call->args, std::move(respond));
    return;
  }
  Invocation inv;
  inv.command = call->cmd;
  inv.payload = Payload::of(std::move(call->args));
  inv.app = self;
  inv.window_label = w.label;
  inv.respond = respond;
  if (!handler_ || !handler_(inv)) respond(Reply::reject(not_found_text(call->cmd)));
}

void GtkApp::run_facility(Window& w, const std::string& name, const json& args, Responder respond) {
  std::string family = facility_family(name);
  FacilityCall call(name, args, w.label, respond);
  try {
    std::optional<json> answer;
    bool known = false;
    if (family == "event") {
      known = true;
      answer = run_event_command(w, call);
    } else {
      for (auto& f : facilities_) {
        if (f.name != family) continue;
        auto it = f.commands.find(call.command);
        if (it == f.commands.end()) break;
        known = true;
        answer = it->second(*this, call);
        break;
      }
      if (!known) {
        known = true;
        answer = run_builtin(w, family, call);
      }
    }
    if (answer) respond(Reply::resolve(std::move(*answer)));
  } catch (...) {
    respond(Reply::reject(failure_text(call.command, name)));
  }
}

std::optional<json> GtkApp::run_event_command(Window& w, FacilityCall& call) {
  auto event_arg = [&] {
    auto event = call.args.required<std::string>("event");
    if (!valid_event_name(event)) throw CommandError(invalid_event_name_text(event));
    return event;
  };
  if (call.command == "listen") {
    auto event = event_arg();
    std::uint32_t id = ++next_listener_id_;
    w.listeners.add(event, id);
    return json(id);
  }
  if (call.command == "unlisten") {
    auto event = event_arg();
    auto id = call.args.required<std::uint32_t>("eventId");
    w.listeners.remove(event, id);
    return json(nullptr);
  }
  if (call.command == "emit" || call.command == "emit_to") {
    std::optional<std::string> target;
    if (call.command == "emit_to") {
      auto t = call.args.required<json>("target");
      if (t.is_string()) target = t.get<std::string>();
      else if (t.is_object() && t.contains("label") && t["label"].is_string()) target = t["label"].get<std::string>();
      else throw CommandError("Ungültiges Ziel: erwartet wird die Bezeichnung eines Fensters");
    }
    auto event = event_arg();
    auto payload = call.args.optional<json>("payload").value_or(json(nullptr));
    auto script = std::make_shared<const std::string>(event_script(event, payload));
    deliver(event, script, target ? &*target : nullptr);
    return json(nullptr);
  }
  throw CommandError(fmt::format("Befehl {} wird von diesem Programm nicht angeboten", call.name));
}

std::optional<json> GtkApp::run_builtin(Window& w, const std::string& family, FacilityCall& call) {
  const std::string& c = call.command;
  if (family == "app") {
    if (c == "name") return json(app_context_.product_name);
    if (c == "version") return json(app_context_.version);
    if (c == "identifier") return json(app_context_.identifier);
  }
  if (family == "window") {
    // The calling window, or the one named by "label".
    std::string label = call.args.optional<std::string>("label").value_or(w.label);
    Window* target = find(label);
    if (!target) throw CommandError(fmt::format("Fenster nicht gefunden: {}", label));
    GtkWindow* gw = GTK_WINDOW(target->window);
    if (c == "show") return gtk_widget_show_all(target->window), json(nullptr);
    if (c == "hide") return gtk_widget_hide(target->window), json(nullptr);
    if (c == "set_focus") return gtk_window_present(gw), json(nullptr);
    if (c == "close") return gtk_widget_destroy(target->window), json(nullptr);
    if (c == "title") return json(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
    if (c == "is_visible") return json(static_cast<bool>(gtk_widget_get_visible(target->window)));
    if (c == "is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(gw)));
    if (c == "is_resizable") return json(static_cast<bool>(gtk_window_get_resizable(gw)));
    if (c == "get_all_windows") {
      json labels = json::array();
      for (auto& [l, _] : windows_) labels.push_back(l);
      return labels;
    }
  }
  throw CommandError(fmt::format("Befehl {} wird von diesem Programm nicht angeboten", call.name));
}

// ---- navigation ------------------------------------------------------------------

gboolean GtkApp::decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Every web view stays on our origin (the test window for foreign pages
    // excepted, which never reaches the host).
    if (is_own_page(target) || w.test_foreign) {
      webkit_policy_decision_use(decision);
    } else {
      console::err("🚫 Navigation abgelehnt (Fenster {}): {}", w.label, target);
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // A new window: a link the user clicked goes to the desktop's handler.
  const char* page = webkit_web_view_get_uri(w.view);
  if (page && is_own_page(page) && webkit_navigation_action_is_user_gesture(action) &&
      app_context_.link_allowed(target)) {
    std::string error;
    if (!open_link(target, &error)) console::err("⚠️ Link konnte nicht geöffnet werden: {}: {}", target, error);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

FacilityCall::FacilityCall(std::string full_name, json arguments, std::string label, Responder responder)
    : name(std::move(full_name)),
      command(name.substr(name.find('|') + 1)),
      payload(Payload::of(std::move(arguments))),
      args(name, payload),
      window_label(std::move(label)),
      respond(std::move(responder)) {}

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
