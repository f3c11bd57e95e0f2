// The clipboard watcher: while it is on, the clipboard is read every 2 s and
// each new recognised text is announced with "clipboard-changed".
#include "clipboard/commands.hpp"

#include "clipboard/clipboard_watcher.hpp"
#include "common/console.hpp"
#include "common/process.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "ipc/dispatcher.hpp"

namespace tw::clipboard {

namespace {

using namespace std::chrono_literals;
constexpr size_t kMaxBytes = 10000;

void poll_once(AppHandle* app, SharedPtr<ClipboardWatcher> watcher, uint64_t generation);

// The next period; the sleep holds no worker.
void schedule(AppHandle* app, SharedPtr<ClipboardWatcher> watcher, uint64_t generation) {
  spawn_task_after(2s, [app, watcher, generation] { poll_once(app, watcher, generation); });
}

void poll_once(AppHandle* app, SharedPtr<ClipboardWatcher> watcher, uint64_t generation) {
  {
    auto w = watcher->lock();
    if (!w->running || w->generation != generation) {
      w.unlock();
      console::out("📋 Clipboard-Watch beendet");
      return;
    }
  }
  // A clipboard owner that never answers must not stop the watcher: xclip
  // gets 2 s, then it is ended and the period skipped.
  process::Options o;
  o.timeout = 2s;
  o.stdout_cap = 64 * 1024 * 1024;
  auto r = process::run({"xclip", "-selection", "clipboard", "-o"}, o);
  if (r.success() && !r.out_truncated) {
    std::string text(unicode::trim(utf8_lossy(r.out)));
    bool fresh = false;
    if (!text.empty() && text.size() <= kMaxBytes) {
      auto w = watcher->lock();
      if (w->last_content != text) {
        w->last_content = text;
        fresh = true;
      }
    }
    if (fresh) {
      if (auto kind = classify(text)) {
        json payload{{"content", text}, {"content_type", kind->content_type}, {"suggestion", kind->suggestion}};
        try {
          app->emit("clipboard-changed", payload);
        } catch (const std::exception&) {
          // A window that cannot be told is no reason to stop watching.
        }
      }
    }
  }
  schedule(app, std::move(watcher), generation);
}

json watch_start(CommandContext& c) {
  auto watcher = c.state<ClipboardWatcher>();
  uint64_t generation;
  {
    auto w = watcher->lock();
    if (w->running) return nullptr;
    w->running = true;
    generation = ++w->generation;
  }
  console::out("📋 Clipboard-Watch gestartet");
  // The application handle lives as long as the program.
  schedule(&c.app, watcher, generation);
  return nullptr;
}

json watch_stop(CommandContext& c) {
  auto watcher = c.state<ClipboardWatcher>();
  auto w = watcher->lock();
  w->running = false;
  console::out("📋 Clipboard-Watch gestoppt");
  return nullptr;
}

json watch_status(CommandContext& c) { return c.state<ClipboardWatcher>()->lock()->running; }

}  // namespace

void register_commands(CommandTable& t) {
  t.add("clipboard_watch_start", Launch::Task, watch_start);
  t.add("clipboard_watch_stop", Launch::Task, watch_stop);
  t.add("clipboard_watch_status", Launch::Task, watch_status);
}

}  // namespace tw::clipboard
