/*
 * Validates window settings and reports the first problem found, in the order label, page, size.
 * The label rule is a function of its own that can be used without full settings.
 */
#include "shell/window.h"

#include <fmt/format.h>

#include "core/text.h"

namespace talvick::shell {

bool is_valid_label(std::string_view label) {
  if (label.empty()) return false;
  // Works on bytes, so a letter outside ASCII is refused.
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

core::Status check_window_settings(const WindowSettings& settings) {
  if (!is_valid_label(settings.label)) {
    return core::fail(core::ErrorKind::InvalidInput,
                      fmt::format("the window label {} is not valid: labels hold only letters, "
                                  "digits, “-”, “/”, “:” and “_”",
                                  core::curly_quoted(settings.label)));
  }
  // The emptiness test must come first, because front() needs at least one character. A "://"
  // inside the query is refused too.
  if (settings.page.empty() || settings.page.find("://") != std::string::npos ||
      settings.page.front() == '/') {
    return core::fail(core::ErrorKind::InvalidInput,
                      fmt::format("the window page {} is not an application page",
                                  core::curly_quoted(settings.page)));
  }
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(settings.inner_size.width > 0) || !(settings.inner_size.height > 0)) {
    return core::fail(core::ErrorKind::InvalidInput, "the window size must be positive");
  }
  return {};
}

}  // namespace talvick::shell
