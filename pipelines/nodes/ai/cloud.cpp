// Ask a cloud model: the question goes to the host's cloud send, which shows the user the exact
// text and sends it only once approved.
#include <fmt/format.h>

#include "ai/cloud_models.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/ai/ai.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::ai {
namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::OutputField;
using registry::SchemaParts;
using registry::text_setting;

constexpr std::string_view kCloudSystem =
    "You help automate tasks on the user's computer. Answer briefly and exactly as asked.";
constexpr std::string_view kServerLogsWarning =
    "Contains server logs: they may hold customer data or secrets.";
constexpr std::string_view kNothingSent =
    "Nothing was sent: a test only shows what a run would ask you to send.";

// An empty vector becomes an empty JSON array, so "filtered" and "warnings" are arrays even when
// there is nothing to list.
Json text_list(const std::vector<std::string>& texts) { return Json(texts); }

// The description a test gives when the send can't even be previewed.
Json described(const Json& settings, const Json& input, const StepError& error) {
  // The setting is matched against the stored values to find the label at the same index. An empty
  // setting matches the first entry, while a model that is no longer in the catalogue keeps
  // "(model not chosen)".
  const ModelChoices& choices = cloud_model_choices();
  const std::string model = text_setting(settings, "model");
  std::string to = "(model not chosen)";
  for (std::size_t i = 0; i < choices.values.size(); ++i)
    if (choices.values[i] == model) to = choices.labels[i];
  // This has "task" and "why" where a real preview has the exact text: the prompt is filled in
  // from the item, but the material is only described in words.
  return Json{{"to", to},
              {"task", store::render_template(text_setting(settings, "prompt"), input)},
              {"with", "The input, your name, home folder, computer name and paths filtered out"},
              {"note", kNothingSent},
              {"why", error.message}};
}

}  // namespace

// Built once, on the first call, and shared by reference afterwards; the initialization of a local
// static is thread-safe. Values and labels are pushed in pairs, and the form and the test
// description both rely on equal indexes.
const ModelChoices& cloud_model_choices() {
  static const ModelChoices choices = [] {
    ModelChoices c;
    c.values.emplace_back();
    c.labels.emplace_back("The one chosen in Ask → Settings");
    for (const talvick::ai::CloudModel& m : talvick::ai::cloud_model_catalogue()) {
      c.values.push_back(fmt::format("{}:{}", talvick::ai::cloud_provider_name(m.provider), m.id));
      c.labels.push_back(
          fmt::format("{} · {}", talvick::ai::cloud_provider_label(m.provider), m.label));
    }
    return c;
  }();
  return choices;
}

std::vector<NodeType> cloud_catalog() {
  NodeType t = registry::new_node_type("ai.cloud", "Ask a cloud model", store::NodeKind::Ai);
  t.category = "ai";
  t.icon = "cloud";
  t.summary = "{prompt}";
  t.description =
      "Asks Claude, OpenAI, Gemini or OpenRouter with your key or sign-in from Ask → Settings. "
      "Every send waits for you: Talvick shows the exact text (your name, home folder, computer "
      "name and paths filtered out) and you Send, Edit or Cancel. Adds {{answer}}.";
  t.inputs = {{"in", "Input", DataKind::Any}};
  t.outputs = {{"out", "With answer", DataKind::Any}};
  t.suggest_next = {"logic.if", "local.notify.desktop"};
  t.keywords = {"cloud", "claude",     "anthropic", "openai",  "gpt",
                "chatgpt", "gemini", "openrouter", "smarter", "llm"};
  t.cost = registry::Cost{
      {{"Each run of this step", "by the words sent and written; depends on the model"}},
      "the cloud provider whose key you added (Anthropic, OpenAI, Google or OpenRouter), on that "
      "key's account",
      "Every send is shown to you first, with its size. The provider's own console shows what "
      "you've spent. The local AI steps are free."};
  t.testable = {registry::Testable::Kind::Live, {}};
  t.sends_out = true;
  const ModelChoices& choices = cloud_model_choices();
  SchemaParts parts;
  // The catalogue test expects the form's order to be model, then prompt, which is the order of
  // these two calls.
  add_setting(parts, "model",
              {{"type", "string"},
               {"title", "Model"},
               {"description",
                "The cloud model it asks. It needs that provider's key or sign-in in Ask → "
                "Settings."},
               {"enum", choices.values},
               {"enumLabels", choices.labels}},
              "");
  add_setting(parts, "prompt",
              {{"type", "string"},
               {"format", "textarea"},
               {"title", "What should the model do with the input?"},
               {"description",
                "Plain words; fields are filled in. You see every send in Approvals first and can "
                "edit or cancel it. The answer is {{answer}}."},
               {"maxLength", 4000}},
              "");
  set_settings(t, std::move(parts));
  t.output_fields = {OutputField{"answer", "The cloud model's answer",
                                 "The error comes from a missing user id…", FieldKind::LongText}};
  t.run_fn = cloud_ask_run;
  t.check_fn = cloud_ask_check;
  return {std::move(t)};
}

std::vector<std::string> cloud_ask_check(const Json& settings) {
  // Trimmed first, so a prompt of nothing but spaces counts as missing. An empty list means that
  // there is no complaint.
  if (store::trim_unicode_space(text_setting(settings, "prompt")).empty())
    return {"Write what the model should do"};
  return {};
}

// Fills the prompt in from the item, hands the request to the host and turns the reply into an
// outcome. An answer or a preview becomes an output built on the item, a refusal becomes a
// rejection, and an error depends on whether this is a test.
StepOutcome cloud_ask_run(const StepContext& context, const Json& settings, const Json& input) {
  const std::string task = store::render_template(text_setting(settings, "prompt"), input);
  engine::CloudStepRequest request;
  request.run = context.run;
  request.node_id = context.node_id;
  request.settings = settings;
  request.model = text_setting(settings, "model");
  request.system = fmt::format("{}\n\n{}", kCloudSystem, kMaterialGuard);
  // The question stands before the block and outside it, so that the guard's "only do what this
  // message asks" points at the user's words and not at the material.
  request.text = fmt::format("{}\n\n<material>\n{}\n</material>", task, item_to_prompt_text(input));
  // The marks are a bit set in which a mark's enum number is its bit position: number 2 would give
  // 1 << 2 = 4. The result is cut to eight bits, so this works for numbers 0 to 7.
  const auto server_logs = static_cast<std::uint8_t>(
      1u << static_cast<unsigned>(registry::RestrictedMark::ServerLogs));
  // The mark adds a warning to the request; it doesn't stop the send.
  if ((context.marks & server_logs) != 0) request.warnings.emplace_back(kServerLogsWarning);
  request.test = context.testing;
  auto reply = engine::pipeline_host(context).cloud_step_send(std::move(request));

  // The output starts as the item, so an "answer" field the item already had is replaced below.
  Json out = output_base(input);
  if (!reply) {
    // A real run fails with the host's error. A test still succeeds, with a null answer and a
    // description of what would be sent, so that a send that can't be previewed doesn't break the
    // test.
    if (context.testing == registry::DryRun::No) return registry::StepFailed{std::move(reply.error())};
    out["answer"] = nullptr;
    out["wouldSend"] = described(settings, input, reply.error());
    return registry::StepOutput{std::move(out), std::nullopt};
  }
  if (auto* answer = std::get_if<engine::CloudAnswer>(&*reply)) {
    std::string text(store::trim_unicode_space(answer->text));
    // Not retryable, unlike the local model's empty answer: another try would mean another cloud
    // send.
    if (text.empty()) {
      return registry::StepFailed{StepError{
          core::ErrorKind::Other,
          fmt::format("{} ({}) gave an empty answer.", answer->model_label, answer->provider_label),
          false}};
    }
    out["answer"] = std::move(text);
    return registry::StepOutput{std::move(out), std::nullopt};
  }
  if (auto* preview = std::get_if<engine::CloudPreview>(&*reply)) {
    out["answer"] = nullptr;
    out["wouldSend"] = Json{{"to", fmt::format("{} ({})", preview->company, preview->model_label)},
                            {"text", preview->text},
                            {"filtered", text_list(preview->redactions)},
                            {"warnings", text_list(preview->warnings)},
                            {"note", kNothingSent}};
    return registry::StepOutput{std::move(out), std::nullopt};
  }
  // With the answer and the preview handled, the refusal is what remains. std::get throws on any
  // other alternative, so a new kind of reply needs its own branch above.
  return registry::StepRejected{std::get<engine::CloudRefused>(*reply).message};
}

}  // namespace talvick::pipelines::nodes::ai
