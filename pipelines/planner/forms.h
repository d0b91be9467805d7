// The settings forms of proposed and planned steps: which settings of a step type an AI may fill
// in by typing a value, what is still wrong with a step's settings, and which settings of a step
// the user must still type or choose.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::planner {

// One fillable setting: its key and a reduced schema ("type" and, where the setting has them,
// "items", "enum", "minimum", "maximum", "maxLength", "maxItems").
struct FormField {
  std::string key;
  core::Json schema;
  friend bool operator==(const FormField&, const FormField&) = default;
};

// The keys of "properties" in the order the user sees them: "order" first, then the rest.
[[nodiscard]] std::vector<std::string> form_order(const core::Json& schema);
// A setting picked from a list (an account's channel, files, an email list, …).
[[nodiscard]] bool is_choice_setting(const core::Json& property);
// A setting that is missing, null, blank text or an empty list (booleans, numbers and objects
// always count as filled).
[[nodiscard]] bool setting_empty(const core::Json& settings, std::string_view key);

[[nodiscard]] std::vector<FormField> step_settings_form(const registry::NodeType& type);
// The validator's problems, then the type's own check, then "{} is needed" for blank settings
// marked needed; repeats removed.
[[nodiscard]] std::vector<std::string> step_settings_problems(const registry::NodeType& type,
                                                              const core::Json& settings);
[[nodiscard]] bool is_setting_needed(const registry::NodeType& type, const core::Json& settings,
                                     std::size_t problem_count, std::string_view key);

struct UnfilledSettings {
  std::string step;
  std::vector<std::string> to_fill;
  std::vector<std::string> to_choose;
  friend bool operator==(const UnfilledSettings&, const UnfilledSettings&) = default;
};
[[nodiscard]] UnfilledSettings unfilled_settings(const registry::NodeType& type,
                                                 const store::Node& step);

// What a planned step still needs before it can run: its settings' problems.
[[nodiscard]] std::vector<std::string> step_problems(const registry::NodeType& type,
                                                     const core::Json& settings);

// The question a plan asks about a planned step: the keys still to type or choose, and the
// form's keys the planner filled in (set and different from the type's default).
struct StepQuestion {
  std::vector<std::string> keys;
  std::vector<std::string> picked;
};
[[nodiscard]] std::optional<StepQuestion> step_question(const registry::NodeType& type,
                                                        const store::Node& node);

}  // namespace talvick::pipelines::planner
