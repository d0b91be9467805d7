/*
 * Settles, for a step about to act, whether it gets a Proceed holding the data or a Finished
 * outcome to return. The roads are tried in a fixed order (dry run, practice, no confirmation,
 * card) and the first that fits returns. The data is moved down the chosen road; after a card,
 * only what the host's decision carries back goes on, and only once it passes the checks. No state
 * is kept between calls.
 */
#include "pipelines/registry/gate.h"

#include "pipelines/registry/validate.h"

namespace talvick::pipelines::registry {

using core::Json;

namespace {

// Only a JSON true counts: the text "true", the number 1, a missing key and settings that are not
// an object all give false.
bool setting_is_true(const Json& settings, const char* key) {
  if (!settings.is_object()) return false;
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// A "confirm" that is not a boolean counts as absent, so {"confirm":"false"} with a fallback of
// Ask still asks.
bool asks_first(const Json& settings, ConfirmDefault fallback) {
  if (settings.is_object()) {
    auto it = settings.find("confirm");
    if (it != settings.end() && it->is_boolean()) return it->get<bool>();
  }
  return fallback == ConfirmDefault::Ask;
}

Finished described(const char* mode, Json data) {
  return Finished{StepOutput{Json{{mode, true}, {"wouldDo", std::move(data)}}, std::nullopt}};
}

std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

DataCheck schema_check(Json schema) {
  // The closure owns the schema, so the check does not depend on the caller's copy.
  return [schema = std::move(schema)](const Json& data) { return validate_settings(schema, data); };
}

GateResult confirm_or_practice(const GateContext& context, const Json& settings, GateAsk ask) {
  // A test never reads the settings: whatever they say, it only describes.
  if (context.dry_run == DryRun::Yes) return described("dryRun", std::move(ask.data));
  if (setting_is_true(settings, "practice")) return described("practice", std::move(ask.data));
  if (!asks_first(settings, ask.confirm_default)) return Proceed(std::move(ask.data), false);

  // Read before the data is moved into the request, because the comparison after the answer needs
  // it.
  const Json::value_t shown_type = ask.data.type();
  ApprovalRequest request;
  request.run_id = context.run.run_id;
  request.workflow_id = context.run.workflow_id;
  request.workflow_name = context.run.workflow_name;
  request.node_id = context.node_id;
  request.title = std::move(ask.title);
  request.message = std::move(ask.message);
  request.wait_limit = context.limits.wait;
  request.data = std::move(ask.data);
  request.link = std::move(ask.link);
  request.notify = DesktopNotice::Show;

  ApprovalDecision decision = context.host.notify_approval(std::move(request));
  switch (decision.kind) {
    case ApprovalDecision::Kind::Approved: {
      // The card's data came back through a page the user could edit: it must still be what the
      // step can act on before anything is sent.
      std::vector<std::string> problems;
      // A changed kind is reported alone; the step's own check runs only on data of the kind that
      // was shown.
      if (decision.data.type() != shown_type)
        problems.emplace_back("it is no longer the same kind of value");
      else if (ask.check)
        problems = ask.check(decision.data);
      if (!problems.empty())
        return Finished{StepFailed{StepError{
            core::ErrorKind::InvalidInput,
            "The edited data can't be used (" + joined(problems) + "); nothing was done", false}}};
      return Proceed(std::move(decision.data), true);
    }
    case ApprovalDecision::Kind::Refused:
      return Finished{StepRejected{std::string(kRefusedText)}};
    case ApprovalDecision::Kind::Expired:
      break;
  }
  return Finished{StepExpired{std::string(kExpiredText)}};
}

}  // namespace talvick::pipelines::registry
