// The shared state of the local and cloud AI, registered once at start-up and looked up by the
// commands and tasks that use it.
#pragma once

#include <atomic>

namespace talvick::ai {

// One per application. It grows with the AI modules (settings, HTTP clients, the local-AI queue,
// the Ollama status); every member guards itself, so the state is shared by pointer and never
// copied.
struct Ai {
  // The user chose to send cloud requests without looking at their preview first. Kept in memory
  // only; commands flip it from the window thread and cloud sends read it from tasks, so it is an
  // atomic rather than something under a lock.
  std::atomic<bool> preview_skipped{false};
};

}  // namespace talvick::ai
