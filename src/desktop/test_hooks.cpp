/*
 * Gives an end-to-end test extra commands and a media probe inside the running program.
 * enable_test_hooks installs two doors in the shell: one is offered each command ahead of the
 * regular table, the other is called for loaded pages. Commands that must act off the main thread
 * go through on_worker, which takes over the invocation and answers from its own thread; the
 * others answer directly. The probe runs a script in the main window and prints its outcome to the
 * console.
 */
#include "desktop/test_hooks.hpp"

#include <cstdlib>
#include <thread>

#include "common/console.hpp"
#include "common/program.hpp"

#include "app/handlers.hpp"
#include "shell/gtk_app.hpp"

namespace tw {

using shell::GtkApp;
using shell::TestDoors;
using shell::Window;

namespace {

// Runs `work` on a plain thread of its own and answers from there.
void on_worker(Invocation& inv, std::function<json(AppHandle&)> work) {
  // The invocation is moved into the detached thread, which must own it because the caller returns
  // at once. An exception from the work becomes a rejection, since one leaving the thread would
  // end the process.
  std::thread([inv = std::move(inv), work = std::move(work)]() mutable {
    Reply r;
    try {
      r = Reply::resolve(work(*inv.app));
    } catch (const std::exception& e) {
      r = Reply::reject(e.what());
    }
    inv.respond(std::move(r));
  }).detach();
}

}  // namespace

namespace {

bool test_hook_handler(Invocation& inv) {
  const std::string& cmd = inv.command;
  if (cmd != "test_emit_from_worker" && cmd != "test_open_window" && cmd != "test_open_foreign_window" &&
      cmd != "test_restart" && cmd != "test_tray_menu")
    return false;
  // Every branch reads its arguments before it calls on_worker or responds. on_worker empties inv,
  // and cmd is a reference into it, so neither may be used after that call.
  Args args(cmd, inv.payload);
  try {
    if (cmd == "test_emit_from_worker") {
      // {event, payload}: emitted from a thread that is not the main thread.
      auto event = args.required<std::string>("event");
      auto payload = args.optional<json>("payload").value_or(json(nullptr));
      on_worker(inv, [event, payload](AppHandle& app) {
        app.emit(event, payload);
        return json(nullptr);
      });
    } else if (cmd == "test_open_window") {
      // {label, route}: opened from a worker thread through the handle.
      WindowSpec spec;
      spec.label = args.required<std::string>("label");
      spec.route = args.required<std::string>("route");
      spec.title = args.optional<std::string>("title").value_or("Tallowick");
      spec.width = 800;
      spec.height = 600;
      on_worker(inv, [spec](AppHandle& app) { return json(app.window_open(spec)); });
    } else if (cmd == "test_tray_menu") {
      // {id}: a tray menu entry chosen, through the program's own handler.
      auto id = args.required<std::string>("id");
      // Answered before the handler runs, because a menu entry may end the program and the caller
      // would then get no reply.
      inv.respond(Reply::resolve(json(nullptr)));
      on_tray_menu_event(*inv.app, id);
    } else if (cmd == "test_restart") {
      // The program replaces itself in place, as after an update.
      inv.respond(Reply::resolve(json(nullptr)));
      inv.app->restart();
    } else {
      // {label, html, baseUri}: a window showing a page that is not ours.
      auto label = args.required<std::string>("label");
      auto html = args.required<std::string>("html");
      auto base = args.required<std::string>("baseUri");
      auto* gtk = dynamic_cast<GtkApp*>(inv.app.get());
      // If the handle is not a GtkApp, the cast gives null and the command resolves to false
      // instead of being rejected.
      inv.respond(Reply::resolve(json(gtk && gtk->open_foreign_test_window(label, html, base))));
    }
  } catch (const ArgError&) {
    inv.respond(Reply::reject(failure_text(cmd)));
  }
  // True even after a rejection: the command has been answered and must not reach the regular
  // table as well.
  return true;
}

// The body of an async function, so it can await and return. Each request yields 'ok' or the
// error's name, and granted tracks are stopped at once to release the device. With audio granted
// and video refused the result is "audio=ok video=NotAllowedError".
const char* kMediaProbe = R"JS(
  const ask = (c) => navigator.mediaDevices.getUserMedia(c).then(
      (s) => { s.getTracks().forEach((t) => t.stop()); return 'ok'; }, (e) => String(e && e.name));
  const audio = await ask({ audio: true });
  const video = await ask({ video: true });
  return 'audio=' + audio + ' video=' + video;
)JS";

// The finish call hands over ownership of either the value or the error, so each path frees what
// it received; the converted text is a separate copy that needs g_free.
void on_probe_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    console::out("TEST media error={}", error ? error->message : "?");
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  console::out("TEST media {}", text ? text : "");
  g_free(text);
  g_object_unref(value);
}

void maybe_probe_media(Window& w) {
  WebKitWebView* view = w.view;
  const std::string& label = w.label;
  static bool done = false;
  const char* probe = std::getenv("TALLOWICK_TEST_MEDIA_PROBE");
  if (done || label != "main" || !probe || std::string(probe) != "1") return;
  // Set before the asynchronous call starts, so a reload of the main page does not start a second
  // probe.
  done = true;
  // The length -1 means the script is zero-terminated, and the null world name runs it in the
  // page's own script world.
  webkit_web_view_call_async_javascript_function(view, kMediaProbe, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_probe_done, nullptr);
}

}  // namespace

void enable_test_hooks() {
  mark_test_program();
  TestDoors doors;
  doors.handle = test_hook_handler;
  doors.page_loaded = maybe_probe_media;
  shell::install_test_doors(std::move(doors));
}

}  // namespace tw
