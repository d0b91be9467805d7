// Small operations the node modules share: the running step's log, the "is empty" check of text
// settings, recognising a pasted link to a service's web app, and wildcard matching of names.
// They keep no state and run on the calling step's thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::registry {

// The running step's log: text lines owned by the engine, appended to from the step's thread.
using StepLogLines = std::vector<std::string>;

// Appends the text as one line; an empty text adds nothing.
void log_step_line(StepLogLines& log, std::string_view text);

// A text setting as stored; a missing setting, one of another type, or settings that are no
// object read as the empty text.
[[nodiscard]] std::string text_setting(const core::Json& settings, std::string_view key);

// A setting the step cannot run without, and the label the form shows it under.
struct SettingPair {
  std::string_view key;
  std::string_view label;
};

// "{label} is empty" for each pair, in order, whose setting is missing, not a text, or only white
// space; every pair when the settings are not an object.
[[nodiscard]] std::vector<std::string> empty_setting_problems(const core::Json& settings,
                                                              std::span<const SettingPair> pairs);

// The link in its normalised form (as a browser writes it: lower-case scheme and host, "/" for an
// empty path, characters a link cannot hold percent-encoded) when `text`, white space trimmed,
// is an https link to exactly one of `hosts` (lower-case names; sub-domains only when listed),
// with no port but the default one and no user name or password. Else none.
[[nodiscard]] std::optional<std::string> https_link_on_hosts(
    std::string_view text, std::span<const std::string_view> hosts);

// Whether the whole text matches the pattern, letter case ignored (full Unicode lower-casing):
// "?" is one character, "*" any run of characters, none included; no escapes, no classes.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether the text matches any pattern of a list separated by "," and ";" (pieces trimmed, empty
// ones skipped). A list without any pattern matches every text.
[[nodiscard]] bool matches_any_pattern(std::string_view patterns, std::string_view text);

}  // namespace talvick::pipelines::registry
