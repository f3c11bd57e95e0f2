// The shell's windows: one web view each on our page origin, opened at start
// or later by label, and the signals of the views and windows.
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "common/console.hpp"
#include "shell/gtk_app.hpp"

namespace tw::shell {

namespace {

// ---- signal trampolines -------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  // The pointer is the Window given to g_signal_connect in make_view. It stays valid because
  // windows_ owns it and window_destroyed disconnects these handlers before erasing it. TRUE tells
  // WebKit that the message is taken and its reply is ours to give.
  auto* w = static_cast<Window*>(data);
  w->app->handle_call(*w, message, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // The result goes back to WebKit as the signal's answer: TRUE means the decision has been dealt
  // with, FALSE leaves it to WebKit's default.
  auto* w = static_cast<Window*>(data);
  return w->app->decide_policy(*w, decision, type);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }  // no pop-ups

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has its own listeners and asks its own questions: forget
  // the old page's, and the answers it did not fetch.
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Cleared at commit and not at load start: until then the old document is still live, and a
    // navigation that never commits must leave it its listeners.
    static_cast<Window*>(data)->listeners.clear();
    static_cast<Window*>(data)->answers.clear();
  }
  if (const TestDoors* doors = test_doors(); doors && doors->page_loaded && event == WEBKIT_LOAD_FINISHED)
    doors->page_loaded(*static_cast<Window*>(data));
}

// Runs when the page closes itself. Destroying the window leads through on_window_destroy to
// window_destroyed, which frees the Window, so nothing may touch `w` after this call.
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
  // A termination asked for through the API is deliberate, and a reload would undo it. In the
  // other cases the reload starts a fresh process, and its commit clears the dead page's listeners
  // and answers.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->app->window_destroyed(w);
}

}  // namespace

// Runs `fn` on the main thread and hands its result to the calling thread. On the main thread it
// is called directly, since waiting there for a posted job would block the very loop that has to
// run it. A worker must not hold a lock here that main-thread work needs, or both wait for each
// other.
template <typename R>
R GtkApp::sync(std::function<R()> fn, R fallback) {
  if (on_main_thread()) return fn();
  if (quitting_) return fallback;
  // Shared between caller and job: the caller may leave with the fallback while the job is still
  // queued, and the job must then still find a promise to fill.
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  post([done, fn = std::move(fn)] { done->set_value(fn()); });
  // The loop may end before it runs the job: then the answer is the fallback.
  while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
    if (quitting_) return fallback;
  return fut.get();
}

// The pointer is good only until window_destroyed erases the entry, so look the label up again in
// each job and don't keep the result. No lock is taken here; worker threads have to come through
// sync or post.
Window* GtkApp::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkApp::gtk_window(const std::string& label) {
  Window* w = find(label);
  return w ? GTK_WINDOW(w->window) : nullptr;
}

// Builds the view and ties its signals to `w`, whose address must therefore not change while the
// view lives. The view comes back with a floating reference, which the caller's gtk_container_add
// takes over.
WebKitWebView* GtkApp::make_view(Window& w) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  // The signal's detail after "::" limits the callback to messages posted to kMessageHandler.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), &w);
  // Scripts run in the order they are added, so the label and the events receiver are in place
  // before a facility's script runs, and all of them before the page's own. Frames inside the page
  // get none.
  std::vector<std::string> scripts{label_script(w.label), events_receiver_script()};
  for (const auto& f : facilities_)
    if (!f.page_script.empty()) scripts.push_back(f.page_script);
  for (const auto& s : scripts) {
    WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    // The content manager keeps its own reference, so ours is dropped at once.
    webkit_user_script_unref(us);
  }

  WebKitSettings* settings = webkit_settings_new();
  // Developer extras stay off, in the test twin too (WebDriver drives it
  // through its automation session, which needs none): with them the script
  // engine compiles and keeps every script the program evaluates, the host
  // events' scripts too, so tests and benchmarks would not run what users run.
  const TestDoors* doors = test_doors();
  // Voice input records from the microphone.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (const char* mock = std::getenv("TALLOWICK_TEST_MOCK_CAPTURE"); doors && mock && std::string(mock) == "1")
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  // The tests read what the page wrote to its console in the program's log.
  if (const char* console = std::getenv("TALLOWICK_TEST_CONSOLE"); doors && console && std::string(console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // Later windows share the first window's web process, unless asked not to.
  WebKitWebView* related = nullptr;
  for (auto& [label, other] : windows_) {
    if (w.own_process) break;
    // `w` is already in the map, so it has to be skipped itself. Foreign test pages and windows
    // with a process of their own are passed over too, so that no later window joins their
    // process.
    if (other.get() != &w && other->view && !other->test_foreign && !other->own_process) {
      related = other->view;
      break;
    }
  }
  // A related view brings its web context with it, so the context is named only for a view that
  // starts without one.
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

// The caller must have made sure that the label is free: storing over an existing entry would free
// a Window that live signal handlers still point to. Main thread only, like all GTK calls here.
Window* GtkApp::create_window(const WindowSpec& spec, bool visible) {
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->app = this;
  w->label = spec.label;
  w->own_process = spec.own_process;
  windows_[spec.label] = std::move(owned);

  w->view = make_view(*w);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = win;
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  // One positive minimum is enough to set the hint; the other is passed on as it stands in the
  // spec.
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
  // The pixel data must fit the size exactly, or the window goes without an icon, because the
  // pixbuf would read past the end of a shorter buffer. For size 32 that is 32 * 32 * 4 = 4096
  // bytes, in rows of 128.
  if (size > 0 && icon.size() == static_cast<size_t>(size * size * 4)) {
    // The bytes are not copied, so the icon data must outlive the windows that show it.
    GBytes* bytes = g_bytes_new_static(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    gtk_window_set_icon(GTK_WINDOW(win), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), w);
  // The hook comes after the signals are connected and before the first load, so what it adds to
  // the view sees that load from the start.
  if (view_hook_) view_hook_(*w);
  webkit_web_view_load_uri(w->view, page_url(spec.route).c_str());
  // A window that starts hidden still loads its page; window_show brings it up later.
  if (visible) {
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
  }
  return w;
}

// Wires the foreign page up like one of our own, with the same message handler and page scripts,
// so that calls from it reach handle_call. The HTML is loaded under `base_uri`, which sets the
// page's origin. Answers false when the label is taken or the program is ending.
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
  // Disconnected first: the view may outlive the Window for a moment, and a late signal would get
  // a freed pointer.
  if (w->content) g_signal_handlers_disconnect_by_data(w->content, w);
  if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
  // Copied because erasing the entry frees `w`, and window_gone still needs the label.
  std::string label = w->label;
  bool ours = false;
  auto it = windows_.find(label);
  // Compared by pointer as well as label, so that only this window's own entry is erased and
  // reported.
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

// Hands the view out once; later requests get null. A request made before the main window exists
// does not use up that one time.
WebKitWebView* GtkApp::automation_view() {
  // WebDriver's session drives the main window.
  Window* w = find("main");
  if (!w || automation_view_taken_) return nullptr;
  automation_view_taken_ = true;
  return w->view;
}

// Also false once the program is ending, when the main thread can no longer be asked.
bool GtkApp::window_exists(const std::string& label) {
  return sync<bool>([this, label] { return find(label) != nullptr; }, false);
}

// True only when this call built the window. False means that it was there already and has been
// brought forward, or that the program is ending; ensure_presentation_window asks window_exists to
// tell these apart. Look-up and creation share one main-thread job, so two callers cannot both
// build the same label.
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

// This and the methods below return before the work is done. The label is looked up when the job
// runs, so a window closed in the meantime is skipped. Showing covers the children too, because
// the view in a window created hidden has never been shown.
void GtkApp::window_show(const std::string& label) {
  post([this, label] {
    if (Window* w = find(label)) gtk_widget_show_all(w->window);
  });
}
// The window stays in windows_ and its page stays loaded, so window_exists still answers true.
void GtkApp::window_hide(const std::string& label) {
  post([this, label] {
    if (Window* w = find(label)) gtk_widget_hide(w->window);
  });
}
// Destroys the window outright, with no delete-event that could hold it back. window_destroyed
// runs within this call, and closing the last window ends the program.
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
// Restoring and minimizing are requests to the window manager, which may ignore them.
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

}  // namespace tw::shell
