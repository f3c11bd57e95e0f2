#ifdef TALLOWICK_TEST_HOOKS
#include "shell/test_hooks.hpp"

#include <thread>

#include "lib/dispatcher.hpp"
#include "shell/gtk_app.hpp"

namespace tw::shell {

namespace {

// Runs `work` on a plain thread of its own and answers from there.
void on_worker(Invocation& inv, std::function<json(AppHandle&)> work) {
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

bool test_hook_handler(Invocation& inv) {
  const std::string& cmd = inv.command;
  if (cmd != "test_emit_from_worker" && cmd != "test_open_window" && cmd != "test_open_foreign_window" &&
      cmd != "test_restart")
    return false;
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
      inv.respond(Reply::resolve(json(gtk && gtk->open_foreign_test_window(label, html, base))));
    }
  } catch (const ArgError& e) {
    inv.respond(Reply::reject(fmt::format("invalid args `{}` for command `{}`: {}", e.key(), cmd, e.what())));
  }
  return true;
}

}  // namespace tw::shell
#endif
