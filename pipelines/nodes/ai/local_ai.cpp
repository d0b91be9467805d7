/*
 * Holds what the local-model steps share: wrapping the material, asking for a single text field,
 * and reading the settings that several steps have in common. In local_ai_json the item goes out
 * as guarded material with a schema for one field, and the trimmed answer comes back on top of the
 * item's output base.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "pipelines/nodes/ai/ai.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::ai {

std::string material_block(std::string_view material) {
  return fmt::format("\n\n<material>\n{}\n</material>", material);
}

Json output_base(const Json& item) {
  if (item.is_object()) return item;
  if (item.is_null()) return Json::object();
  return Json{{"input", item}};
}

Json one_field_schema(std::string_view field) {
  return Json{{"type", "object"},
              {"properties", Json{{std::string(field), Json{{"type", "string"}}}}},
              {"required", Json::array({std::string(field)})}};
}

StepError local_ai_failed(std::string_view failure) {
  return StepError{core::ErrorKind::Other, fmt::format("The local AI couldn't answer: {}", failure),
                   true};
}

StepOutcome local_ai_json(engine::PipelineHost& host, const Json& item, std::string_view field,
                          std::string_view system, std::string_view user) {
  engine::LocalAiRequest request;
  request.max_tokens = kAnswerTokens;
  request.system = fmt::format("{}\n\n{}", system, kMaterialGuard);
  request.user = std::string(user) + material_block(item_to_prompt_text(item));
  request.format = one_field_schema(field);
  auto answer = host.wait_local_ai(request);
  if (!answer) return registry::StepFailed{local_ai_failed(answer.error().message)};
  // Stays empty when the answer isn't an object, lacks the field, or holds something other than
  // text there, so these cases end in the same failure as a blank answer.
  std::string text;
  if (answer->is_object())
    if (auto it = answer->find(field); it != answer->end() && it->is_string())
      text = store::trim_unicode_space(it->get_ref<const std::string&>());
  if (text.empty()) {
    return registry::StepFailed{
        StepError{core::ErrorKind::Other, "The local AI gave an empty answer.", true}};
  }
  Json out = output_base(item);
  // Written after the base is copied, so the answer replaces a field of that name in the item.
  out[std::string(field)] = std::move(text);
  return registry::StepOutput{std::move(out), std::nullopt};
}

std::string ai_instructions(const Json& settings, const Json& item) {
  // The trimmed view below points into this string, so it has to be a named variable that lives
  // until the return.
  std::string rendered = store::render_template(registry::text_setting(settings, "instructions"), item);
  std::string_view trimmed = store::trim_unicode_space(rendered);
  if (trimmed.empty()) return {};
  return fmt::format("\nAlso: {}", trimmed);
}

std::string field_path_setting(const Json& settings) {
  std::string raw = registry::text_setting(settings, "field");
  std::string_view path = store::trim_unicode_space(raw);
  while (!path.empty() && path.front() == '{') path.remove_prefix(1);
  while (!path.empty() && path.back() == '}') path.remove_suffix(1);
  // The second trim removes spaces that stood inside the braces: "{{ summary }}" becomes " summary
  // " in the loops and "summary" here.
  return std::string(store::trim_unicode_space(path));
}

}  // namespace talvick::pipelines::nodes::ai
