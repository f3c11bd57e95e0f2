#include "teaching/presentation.hpp"

#include "common/console.hpp"
#include "common/errors.hpp"
#include "ipc/dispatcher.hpp"

namespace tw::teaching {

namespace {

void emit_now(AppHandle& app, const std::string& event, const json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

// Sends what waits, in order, and marks the page ready; the first failed
// emit's text is raised once the rest has gone. Caller holds h.m.
void flush_locked(AppHandle& app, PresentationHandshake& h) {
  h.ready = true;
  auto queue = std::move(h.queue);
  h.queue.clear();
  std::string first_error;
  for (auto& [event, payload] : queue) {
    try {
      emit_now(app, event, payload);
    } catch (const CommandError& e) {
      if (first_error.empty()) first_error = e.what();
    }
  }
  if (!first_error.empty()) throw CommandError(first_error);
}

}  // namespace

WindowSpec presentation_window_spec() {
  WindowSpec s;
  s.label = kPresentationLabel;
  s.route = "/presentation";
  s.title = "Tallowick — Schulungsmodus";
  s.width = 1200;
  s.height = 800;
  s.center = true;
  // Opened when a plan's answer ends, beside the main window's longest document.
  s.own_process = true;
  return s;
}

std::shared_ptr<PresentationHandshake> presentation_handshake(AppHandle& app) {
  return app.states().obtain_plain<PresentationHandshake>();
}

void ensure_presentation_window(AppHandle& app) {
  auto hs = presentation_handshake(app);
  std::lock_guard build(hs->build);
  if (app.window_exists(kPresentationLabel)) {
    app.window_show(kPresentationLabel);
    app.window_focus(kPresentationLabel);
    return;
  }
  uint64_t generation;
  std::chrono::milliseconds cap;
  {
    std::lock_guard g(hs->m);
    generation = ++hs->generation;
    hs->ready = false;
    hs->queue.clear();
    cap = hs->cap;
  }
  if (!app.window_open(presentation_window_spec())) {
    // Not built by us: a window that is there anyway is taken as ready.
    {
      std::lock_guard g(hs->m);
      if (hs->generation == generation && !hs->ready) {
        try {
          flush_locked(app, *hs);
        } catch (const CommandError&) {
        }
      }
    }
    if (app.window_exists(kPresentationLabel)) return;
    throw CommandError("Fenster presentation konnte nicht erstellt werden");
  }

  std::weak_ptr<PresentationHandshake> weak = hs;
  // A closed window's page never becomes ready: what waited for it is dropped.
  app.on_window_destroyed(kPresentationLabel, [weak, generation] {
    auto h = weak.lock();
    if (!h) return;
    std::lock_guard g(h->m);
    if (h->generation != generation) return;
    ++h->generation;
    h->ready = true;
    h->queue.clear();
  });
  // The application handle lives as long as the program.
  AppHandle* a = &app;
  spawn_task_after(cap, [weak, generation, a] {
    auto h = weak.lock();
    if (!h) return;
    std::lock_guard g(h->m);
    if (h->generation != generation || h->ready) return;
    console::err("⚠️ Präsentationsfenster meldet sich nicht: {} wartende Ereignisse werden trotzdem gesendet",
                 h->queue.size());
    try {
      flush_locked(*a, *h);
    } catch (const CommandError& e) {
      console::err("⚠️ Präsentationsfenster: {}", e.what());
    }
  });
}

void emit_for_presentation(AppHandle& app, const std::string& event, json payload) {
  auto hs = presentation_handshake(app);
  std::lock_guard g(hs->m);
  if (!hs->ready) {
    hs->queue.emplace_back(event, std::move(payload));
    return;
  }
  emit_now(app, event, payload);
}

void presentation_page_ready(AppHandle& app) {
  auto hs = presentation_handshake(app);
  std::lock_guard g(hs->m);
  flush_locked(app, *hs);
}

}  // namespace tw::teaching
