/*
 * Carries out four pipeline steps on GitHub issues: opening one, commenting, adding labels and
 * closing. Each run function first settles the account, repository and, except when opening, the
 * number through target_of, then renders its templates against the input item and makes one JSON
 * call to the GitHub API. Opening and commenting pass through a confirmation gate before the call,
 * while labelling and closing have no gate and so handle a dry run themselves. Failures come back
 * as StepFailed values, and successes as a JSON item that later steps can read.
 */
#include "pipelines/nodes/github/actions.h"

#include <array>

#include <fmt/format.h>

#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/github/github.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::github {
namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

// Wraps a message as a failure marked not retryable. It serves for problems in the settings or the
// rendered text, which another attempt would meet again; errors from the API go through
// step_error_from_api instead.
StepOutcome plain(std::string message) { return StepFailed{registry::not_retryable(std::move(message))}; }

// Adapts a link that is already known to the callback type the gate takes: the JSON argument is
// ignored and the closure owns its own copy of the string.
registry::LinkMaker fixed_link(std::string link) {
  return std::make_shared<const std::function<std::string(const Json&)>>(
      [link = std::move(link)](const Json&) { return link; });
}

// Renders one setting as a template over the input item, so a title of "Fix {{subject}}" takes
// subject from the step before. The result can be empty even when the setting is not, which is why
// callers check it again.
std::string filled(const Json& settings, std::string_view key, const Json& input) {
  return store::render_template(text_of(settings, key), input);
}

std::string lower(std::string_view text) { return core::to_lower(text); }

// The repository, and for every action but opening an issue, the number; or the step's failure.
struct Target {
  std::string account;
  std::string repo;
  std::uint64_t number = 0;
};
// Resolves account, repository and number in that order and stops at the first one that fails, so
// the user sees one problem at a time. With with_number false the number stays 0, and such a
// target must not be given to issue_path.
std::expected<Target, StepOutcome> target_of(const registry::StepContext& context, const Json& settings,
                                             const Json& input, bool with_number) {
  if (!context.account || context.account->empty())
    return std::unexpected(
        plain("Choose a GitHub account in this step's settings, or put it after a GitHub trigger."));
  Target t;
  t.account = *context.account;
  auto repo = repo_from_settings_or_input(settings, input);
  if (!repo) return std::unexpected(StepFailed{std::move(repo.error())});
  t.repo = std::move(*repo);
  if (with_number) {
    auto number = issue_number_from_settings_or_input(settings, input);
    if (!number) return std::unexpected(StepFailed{std::move(number.error())});
    t.number = *number;
  }
  return t;
}

// For acme/web and 128 this gives the API base followed by /repos/acme/web/issues/128. GitHub
// serves pull requests under the same issues path for comments and labels, so one path does for
// both.
std::string issue_path(const Target& t) {
  return fmt::format("{}/repos/{}/issues/{}", github_api_base(), t.repo, t.number);
}

engine::ApiRequest json_request(std::string method, std::string path, Json body) {
  engine::ApiRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = engine::JsonBody{std::move(body)};
  return r;
}

// A link of the input item to this very issue or pull request, so the card can show a pull
// request's own page.
std::optional<std::string> input_link_to(const Json& input, const Target& t) {
  const std::string host = github_web_host();
  const std::array<std::string_view, 1> hosts{host};
  for (std::string_view key : {"url", "link"}) {
    const Json& v = member_of(input, key);
    if (!v.is_string()) continue;
    auto link = registry::https_link_on_hosts(v.get<std::string>(), hosts);
    if (!link) continue;
    std::string_view path = *link;
    // Drops the scheme, then the host, leaving owner/name/kind/number. The min calls keep
    // remove_prefix within the view when a separator is absent; a link with no path ends up empty
    // and is skipped below.
    path.remove_prefix(std::min(path.size(), path.find("://") + 3));
    path.remove_prefix(std::min(path.size(), path.find('/')));
    if (path.starts_with('/')) path.remove_prefix(1);
    std::vector<std::string_view> pieces;
    // Four pieces are enough to identify the item. For /Acme/Web/pull/128/files they are Acme,
    // Web, pull and 128; the rest is not compared, but stays in the link that is returned.
    while (pieces.size() < 4) {
      const auto slash = path.find('/');
      pieces.push_back(path.substr(0, slash));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    if (pieces.size() < 4 || (pieces[2] != "pull" && pieces[2] != "issues")) continue;
    std::string_view digits = pieces[3];
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // A query or fragment stuck to the number, as in 128#issuecomment-1, fails this test, so the
    // loop moves on to the next key.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // Both sides are lowercased because GitHub ignores case in owner and repository names:
    // Acme/Web#128 matches acme/web#128.
    if (lower(fmt::format("{}/{}#{}", pieces[0], pieces[1], pieces[3])) == lower(fmt::format("{}#{}", t.repo, t.number)))
      return *link;
  }
  return std::nullopt;
}

}  // namespace

StepOutcome run_create_issue(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto target = target_of(context, settings, input, false);
  if (!target) return std::move(target.error());
  const std::string title(core::trim_white_space(filled(settings, "title", input)));
  const std::string body = filled(settings, "body", input);
  const std::string labels = filled(settings, "labels", input);
  if (title.empty()) return plain("The issue needs a title.");
  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask;
  ask.title = "Open this issue?";
  ask.message = fmt::format("{}: {}", target->repo, title);
  ask.data = {{"repo", target->repo}, {"title", title}, {"body", body}, {"labels", labels}};
  ask.link = fixed_link(github_web_base() + "/" + target->repo + "/issues");
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  // Finished means the step ends here with the gate's own outcome and nothing is sent to GitHub.
  // The gate is also told about a dry run through context.testing, so there is no separate check
  // for it here.
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // From here on the title, body and labels are read from what the gate hands back, not from the
  // locals above, so the request follows the gate's version. The repository still comes from
  // target. The reference is taken from decided, which has to outlive it.
  const Json& data = std::get<registry::Proceed>(decided).data();
  Json request = {{"title", std::string(core::trim_white_space(text_of(data, "title")))},
                  {"body", text_of(data, "body")}};
  // The labels key is left out altogether when no names remain after splitting.
  if (auto names = split_label_names(text_of(data, "labels")); !names.empty()) request["labels"] = names;
  auto answer = engine::call_service_json(
      host, target->account, json_request("POST", github_api_base() + "/repos/" + target->repo + "/issues", request));
  if (!answer) return StepFailed{engine::step_error_from_api(std::move(answer.error()))};
  return StepOutput{issue_to_item(*answer, target->repo), {}};
}

StepOutcome run_comment(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto target = target_of(context, settings, input, true);
  if (!target) return std::move(target.error());
  const std::string body = filled(settings, "body", input);
  // Trimming is just for this test; the body goes to the gate with its white space as rendered.
  if (core::trim_white_space(body).empty()) return plain("The comment is empty.");
  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask;
  ask.title = "Post this comment?";
  ask.message = fmt::format("{} #{}", target->repo, target->number);
  ask.data = {{"repo", target->repo}, {"number", target->number}, {"body", body}};
  // Prefers the input's own link, which may be a pull request page, and otherwise builds an issues
  // link from the repository and number.
  ask.link = fixed_link(input_link_to(input, *target)
                            .value_or(fmt::format("{}/{}/issues/{}", github_web_base(), target->repo, target->number)));
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json& data = std::get<registry::Proceed>(decided).data();
  auto answer = engine::call_service_json(
      host, target->account,
      json_request("POST", issue_path(*target) + "/comments", Json{{"body", text_of(data, "body")}}));
  if (!answer) return StepFailed{engine::step_error_from_api(std::move(answer.error()))};
  const Json& url = member_of(*answer, "html_url");
  return StepOutput{Json{{"commented", true},
                         {"repo", target->repo},
                         {"number", target->number},
                         {"url", url},
                         {"service", "github"}},
                    {}};
}

StepOutcome run_add_labels(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto target = target_of(context, settings, input, true);
  if (!target) return std::move(target.error());
  const std::vector<std::string> names = split_label_names(filled(settings, "labels", input));
  if (names.empty()) return plain("Name at least one label.");
  // The dry run returns after the target and names have been checked, so it still reports bad
  // settings, but before any call to GitHub.
  if (context.testing == registry::DryRun::Yes) return StepOutput{Json{{"dryRun", true}, {"wouldAdd", names}}, {}};
  auto answer = engine::call_service_json(engine::pipeline_host(context), target->account,
                                          json_request("POST", issue_path(*target) + "/labels", Json{{"labels", names}}));
  if (!answer) return StepFailed{engine::step_error_from_api(std::move(answer.error()))};
  return StepOutput{
      Json{{"repo", target->repo}, {"number", target->number}, {"added", names}, {"service", "github"}}, {}};
}

StepOutcome run_close_issue(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto target = target_of(context, settings, input, true);
  if (!target) return std::move(target.error());
  // Any value other than not_planned, including a missing one, closes the issue as completed, so
  // GitHub is sent one of these two words.
  const std::string reason = text_of(settings, "reason") == "not_planned" ? "not_planned" : "completed";
  if (context.testing == registry::DryRun::Yes)
    return StepOutput{Json{{"dryRun", true}, {"wouldClose", target->number}}, {}};
  auto answer = engine::call_service_json(
      engine::pipeline_host(context), target->account,
      json_request("PATCH", issue_path(*target), Json{{"state", "closed"}, {"state_reason", reason}}));
  if (!answer) return StepFailed{engine::step_error_from_api(std::move(answer.error()))};
  return StepOutput{issue_to_item(*answer, target->repo), {}};
}

// The check functions look at the settings before any template is rendered, pairing a setting's
// key with the label its form shows. Text that renders to nothing is caught later, in the run
// functions.
std::vector<std::string> check_create_issue(const Json& settings) {
  static constexpr registry::SettingPair pairs[] = {{"title", "Title"}};
  return registry::empty_setting_problems(settings, pairs);
}
std::vector<std::string> check_comment(const Json& settings) {
  static constexpr registry::SettingPair pairs[] = {{"body", "Comment"}};
  return registry::empty_setting_problems(settings, pairs);
}
std::vector<std::string> check_add_labels(const Json& settings) {
  static constexpr registry::SettingPair pairs[] = {{"labels", "Labels"}};
  return registry::empty_setting_problems(settings, pairs);
}

}  // namespace talvick::pipelines::nodes::github
