#pragma once
// The presentation window ("Schulungsmodus") and the hand-over of its events.
//
// A window built here starts not ready: its page has not registered its
// listeners yet, and an event emitted now would be lost. Until the page calls
// `presentation_ready` (or the cap passes) clears and slides for it are kept
// in call order; then they go out in that order and later ones at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/app_handle.hpp"

namespace tw::teaching {

inline constexpr const char* kPresentationLabel = "presentation";

WindowSpec presentation_window_spec();

// Per application: whether the window's page is ready, and what waits for it.
struct PresentationHandshake {
  std::mutex build;   // one look-up-and-build at a time
  std::mutex m;       // guards the fields below; held while emitting, to keep the order
  uint64_t generation = 0;  // one per built window
  bool ready = true;
  std::vector<std::pair<std::string, json>> queue;
  std::chrono::milliseconds cap{10000};  // longest wait for the page
};

std::shared_ptr<PresentationHandshake> presentation_handshake(AppHandle& app);

// Shows and focuses the window, or builds it (not ready). Throws CommandError
// when it cannot be built.
void ensure_presentation_window(AppHandle& app);

// Emits an event for the presentation page now, or keeps it while the page
// is not ready. Throws CommandError with the text of a failed emit.
void emit_for_presentation(AppHandle& app, const std::string& event, json payload);

// The page has its listeners: what waits goes out in order; later events are
// emitted at once.
void presentation_page_ready(AppHandle& app);

}  // namespace tw::teaching
