// "Write with AI" for a custom code step: the prompt that asks the local model for the step's
// module, the module cut out of its answer, and the verdict of one trial run in the sandbox.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::planner {

enum class FieldType { Text, Number, YesNo, List, Object, Any };
// "text", "number", "yes/no", "list", "object" or "any", as the user writes and reads them.
[[nodiscard]] std::string_view field_type_label(FieldType type);

struct DeclaredField {
  std::string name;
  FieldType type = FieldType::Any;
  friend bool operator==(const DeclaredField&, const DeclaredField&) = default;
};

// "name: type" pieces separated by commas or line feeds.
[[nodiscard]] std::expected<std::vector<DeclaredField>, std::string> parse_field_list(
    std::string_view text);
// "(none)", or "name (label), …".
[[nodiscard]] std::string field_list_text(const std::vector<DeclaredField>& fields);

struct WritePrompt {
  std::string system;
  std::string user;
};

struct EarlierAttempt {
  std::string script;
  std::string problem;
};

[[nodiscard]] std::expected<WritePrompt, std::string> write_step_prompt(
    std::string_view description, std::string_view inputs, std::string_view outputs,
    bool read_files, const std::optional<EarlierAttempt>& earlier);

// The module in the model's answer (a text, or an object's "source"), fences removed, ending in
// one line feed; none when there is no usable module.
[[nodiscard]] std::optional<std::string> extract_script_source(const core::Json& answer);

// The placeholder input of a trial: one member per declared input field.
[[nodiscard]] core::Json placeholder_input(std::string_view inputs);

// Whether a failed run's text says the module itself is broken (it doesn't load or compile).
[[nodiscard]] bool module_broken(std::string_view failure);

}  // namespace talvick::pipelines::planner
