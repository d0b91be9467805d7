/*
 * Runs one clipboard write inside a retry loop that takes the attempt and the pause as callables,
 * so the loop needs neither a shell nor a real clock.
 */
#include "app/clipboard.h"

#include <thread>

namespace talvick::app {

core::Result<std::uint32_t> write_clipboard_with_retries(
    const std::function<core::Result<std::uint32_t>()>& attempt,
    const std::function<void(std::chrono::milliseconds)>& pause) {
  for (int i = 0; i < kClipboardAttempts; ++i) {
    auto written = attempt();
    if (written) return *written;
    if (written.error().kind != core::ErrorKind::Busy)
      return core::fail(core::ErrorKind::Unavailable, std::string(kClipboardRefused));
    // The last failure is followed by a pause too, so a clipboard that stays busy holds the caller
    // for ten pauses of 20 ms, 200 ms in all.
    pause(kClipboardPause);
  }
  return core::fail(core::ErrorKind::Busy, std::string(kClipboardBusy));
}

core::Result<std::uint32_t> write_clipboard_text(shell::App& app, std::string_view text) {
  return write_clipboard_with_retries(
      [&] { return app.write_clipboard_text(text); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace talvick::app
