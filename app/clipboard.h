// Puts text on the clipboard for the whole application (the pipelines' clipboard step, the
// console's copy command, the AI apps' configuration snippet), through the window shell, and
// answers the clipboard's sequence number after the write so that a caller can recognise its own
// write later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "shell/app.h"

namespace talvick::app {

inline constexpr std::string_view kClipboardBusy = "The clipboard is busy.";
inline constexpr std::string_view kClipboardRefused = "The clipboard refused the text.";

// The clipboard may be held by someone else for a moment: a write that finds it busy is tried
// this many times, with this pause after each failed attempt, before the caller hears so.
inline constexpr int kClipboardAttempts = 10;
inline constexpr std::chrono::milliseconds kClipboardPause{20};

// Replaces the clipboard's content with `text` (an empty text too) and answers the sequence number
// after the write, or "The clipboard is busy." / "The clipboard refused the text.". Blocks the
// calling thread while it retries.
[[nodiscard]] core::Result<std::uint32_t> write_clipboard_text(shell::App& app,
                                                               std::string_view text);

// The retry rule on its own: `attempt` is one write; an ErrorKind::Busy failure is retried, any
// other failure is a refusal.
[[nodiscard]] core::Result<std::uint32_t> write_clipboard_with_retries(
    const std::function<core::Result<std::uint32_t>()>& attempt,
    const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace talvick::app
