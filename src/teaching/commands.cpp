// Teaching mode: the presentation window and the slides it is fed with.
#include "teaching/commands.hpp"

#include "teaching/presentation.hpp"
#include "teaching/slide.hpp"

namespace tw::teaching {

namespace {

json open(CommandContext& c) {
  ensure_presentation_window(c.app);
  return nullptr;
}

json close(CommandContext& c) {
  // The window may still go between the check and the close; window_close then finds no label and
  // does nothing.
  if (c.app.window_exists(kPresentationLabel)) c.app.window_close(kPresentationLabel);
  return nullptr;
}

json clear(CommandContext& c) {
  // Without a window nothing is sent or kept. While the page is not ready the clear waits in the
  // same queue as the slides, so it cannot overtake one sent before it.
  if (c.app.window_exists(kPresentationLabel)) emit_for_presentation(c.app, "presentation-clear", nullptr);
  return nullptr;
}

json send_slide(CommandContext& c) {
  // Read first, so that a malformed slide is refused before any window opens.
  auto slide = c.args.required<Slide>("slide");
  // An open window is not passed to ensure_presentation_window, which would pull the focus to it
  // with every slide.
  if (!c.app.window_exists(kPresentationLabel)) {
    try {
      ensure_presentation_window(c.app);
    } catch (const CommandError&) {
      // No window, no slide: nothing to report to a plan being sent.
    }
  }
  if (c.app.window_exists(kPresentationLabel))
    emit_for_presentation(c.app, "presentation-slide", slide_payload(slide));
  return nullptr;
}

json send_slide_if_open(CommandContext& c) {
  auto slide = c.args.required<Slide>("slide");
  if (c.app.window_exists(kPresentationLabel))
    emit_for_presentation(c.app, "presentation-slide", slide_payload(slide));
  return nullptr;
}

json ready(CommandContext& c) {
  presentation_page_ready(c.app);
  return nullptr;
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add("presentation_open", Launch::Task, open);
  t.add("presentation_close", Launch::Task, close);
  t.add("presentation_clear", Launch::Task, clear);
  t.add("presentation_send_slide", Launch::Task, send_slide);
  t.add("presentation_send_slide_if_open", Launch::Task, send_slide_if_open);
  t.add("presentation_ready", Launch::Task, ready);
}

}  // namespace tw::teaching
