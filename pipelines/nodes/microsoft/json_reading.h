// What the Microsoft steps share inside the family: reading members of Graph's answers without
// throwing, and a polled trigger's check turned into the engine's items with its failure line.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diag.h"
#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/schedule.h"

namespace talvick::pipelines::nodes::microsoft {

// The failure of a To Do or OneDrive step that has no account to work as.
inline constexpr std::string_view kNoMicrosoftStepAccount =
    "Choose an account in this step's settings, or put it after a Microsoft trigger.";

inline const core::Json* member(const core::Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}
// The member as a text; the empty text when it is missing or no text.
inline std::string text_of(const core::Json& object, std::string_view name) {
  const core::Json* v = member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
inline bool is_true(const core::Json& object, std::string_view name) {
  const core::Json* v = member(object, name);
  return v && v->is_boolean() && v->get<bool>();
}

// A check's outcome: the items, or its failure's message after the "pipelines: {what} check
// failed: …" line (the caller has already forgotten what the next check must look up again).
inline std::expected<std::vector<core::Json>, std::string> check_outcome(
    std::string_view what, std::expected<std::vector<core::Json>, engine::ApiError> walked) {
  if (walked) return std::move(*walked);
  core::diag("pipelines: ", std::string(what) + " check failed: " + walked.error().message);
  return std::unexpected(std::move(walked.error().message));
}
inline engine::TriggerItems trigger_items(std::expected<std::vector<core::Json>, std::string> items) {
  if (!items) return std::unexpected(core::Error(core::ErrorKind::Other, std::move(items.error())));
  return std::move(*items);
}

}  // namespace talvick::pipelines::nodes::microsoft
