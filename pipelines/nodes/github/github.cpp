/*
 * Holds the shared groundwork of the GitHub steps: it reads settings and GitHub's JSON, picks the
 * repository and issue number to work on, and shapes the resulting item. Settings come first,
 * after their templates are filled from the input. A blank one falls back to the item before the
 * step, and a bad value is an error that isn't retried. JSON is read through member_of, which
 * turns a missing member into null, so the readers above it need no checks of their own. The
 * functions keep no state between calls; only repo_default_branch sends a request.
 */
#include "pipelines/nodes/github/github.h"

#include <charconv>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"
#include "pipelines/trackers/github_refs.h"

namespace talvick::pipelines::nodes::github {
namespace {

using registry::FieldKind;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is the bytes C3 A9 and
// counts as 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string setting_text(const Json& settings, std::string_view key) { return text_of(settings, key); }

}  // namespace

// from_chars takes no leading "+", so one is removed first. It also stops quietly at the first
// non-digit, hence the check of `end`: "+12" gives 12, while "++12", "12a" and a number past 64
// bits give nullopt.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Json github_text_setting(std::string_view title, std::string_view description, int max_length) {
  Json s = {{"type", "string"}, {"title", title}};
  if (!description.empty()) s["description"] = description;
  if (max_length > 0) s["maxLength"] = max_length;
  return s;
}

// enum and enumLabels are parallel lists, so a value added here needs its label at the same place
// in poll_interval_labels().
Json every_setting() {
  Json every = {{"type", "string"}, {"title", "Check every"}, {"enum", {"1", "2", "5", "10", "15", "30", "60"}}};
  every["enumLabels"] = Json::array();
  for (std::string_view label : registry::poll_interval_labels()) every["enumLabels"].push_back(label);
  return every;
}

std::string github_api_base() { return core::endpoints()->github_api; }
std::string github_web_base() { return core::endpoints()->github_web; }
std::string github_web_host() {
  std::string host = github_web_base();
  for (std::string_view scheme : {"https://", "http://"})
    if (std::string_view(host).starts_with(scheme)) host.erase(0, scheme.size());
  return host;
}

// Returns a reference into `object`, or to one shared null when the member is missing or `object`
// isn't an object. Calls can therefore be nested, but the result must not outlive `object`.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::string_view text_view(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A template that fills to blank counts as no setting, and then the item's own "repo" is used. If
// that is missing too, the empty text goes to parse_github_repo, whose error is returned.
std::expected<std::string, registry::StepError> repo_from_settings_or_input(const Json& settings,
                                                                            const Json& input) {
  std::string text = store::render_template(setting_text(settings, "repo"), input);
  if (core::trim_white_space(text).empty()) {
    const Json* own = store::lookup_path(input, "repo");
    text = own && own->is_string() ? own->get<std::string>() : std::string();
  }
  auto repo = trackers::parse_github_repo(text);
  if (!repo) return std::unexpected(registry::not_retryable(std::move(repo.error())));
  return *repo;
}

// Accepts "2", " 2 " and "#2". Text that is there but isn't a number is an error, not a reason to
// fall back to the item, which could name a different issue.
std::expected<std::uint64_t, registry::StepError> issue_number_from_settings_or_input(const Json& settings,
                                                                                      const Json& input) {
  const std::string filled = store::render_template(setting_text(settings, "number"), input);
  std::string_view rest = core::trim_white_space(filled);
  while (rest.starts_with('#')) rest.remove_prefix(1);
  if (!rest.empty()) {
    if (auto n = unsigned_decimal(rest)) return *n;
    return std::unexpected(registry::not_retryable("“" + std::string(rest) + "” isn't an issue number."));
  }
  const Json* number = store::lookup_path(input, "number");
  // Items of other services can carry a "number" as well, so it counts only beside service
  // "github". Both integer kinds are tested because a JSON value built from a signed int isn't
  // stored as unsigned even when it's positive.
  if (number && (number->is_number_unsigned() || (number->is_number_integer() && number->get<std::int64_t>() >= 0)) &&
      text_of(input, "service") == "github" && member_of(input, "service").is_string())
    return number->get<std::uint64_t>();
  return std::unexpected(registry::not_retryable(
      "There's no GitHub issue here. Give its number in the settings, or connect this after a GitHub trigger."));
}

std::string clip_long_text(std::string_view text) {
  constexpr std::size_t kMost = 20'000;
  if (char_count(text) <= kMost) return std::string(text);
  return core::truncate_chars(text, kMost) + "\n[… cut]";
}

// Blank pieces are dropped and don't count towards the 20: " bug, ,triage" gives "bug" and
// "triage".
std::vector<std::string> split_label_names(std::string_view text) {
  std::vector<std::string> names;
  while (names.size() < 20) {
    const auto comma = text.find(',');
    const std::string_view piece = core::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) names.push_back(core::truncate_chars(piece, 50));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

// `copied` keeps a member's JSON type and gives null when it's missing, whereas text_of turns both
// null and missing into "". The keys here must stay in step with issue_item_fields().
Json issue_to_item(const Json& object, const std::string& repo) {
  const auto copied = [&](std::string_view key) { return member_of(object, key); };
  Json labels = Json::array();
  const Json& listed = member_of(object, "labels");
  if (listed.is_array())
    for (const Json& label : listed)
      if (member_of(label, "name").is_string()) labels.push_back(label["name"]);
  const std::string body = clip_long_text(text_of(object, "body"));
  const Json& draft = member_of(object, "draft");
  // Issue objects mark a pull request with "pull_request"; pull request objects have "merged_at",
  // which is null until the merge. So the key's presence is tested, not its value.
  const bool pull = object.is_object() && (object.contains("pull_request") || object.contains("merged_at"));
  return Json{{"id", copied("id")},
              {"number", copied("number")},
              {"repo", repo},
              {"title", text_of(object, "title")},
              {"body", body},
              {"text", body},
              {"author", text_of(member_of(object, "user"), "login")},
              {"state", copied("state")},
              {"labels", std::move(labels)},
              {"url", copied("html_url")},
              {"link", copied("html_url")},
              {"pullRequest", pull},
              {"draft", draft.is_boolean() ? draft.get<bool>() : false},
              {"created", copied("created_at")},
              {"service", "github"}};
}

// Parses the setting as written, without filling templates, since a trigger has no item before it.
// Emptiness is looked at only after parsing fails, to give it a plainer message than the parser's.
std::vector<std::string> check_repo_setting(const Json& settings) {
  const std::string text = text_of(settings, "repo");
  auto repo = trackers::parse_github_repo(text);
  if (repo) return {};
  if (core::trim_white_space(text).empty()) return {"Repository is empty"};
  return {repo.error()};
}

// A refusal from GitHub is passed on with its own status, such as 404 for an unknown repository.
// An answer without a text "default_branch" becomes a 400.
std::expected<std::string, engine::ApiError> repo_default_branch(engine::PipelineHost& host,
                                                                 const std::string& account,
                                                                 const std::string& repo) {
  engine::ApiRequest get;
  get.path = github_api_base() + "/repos/" + repo;
  auto answer = host.account_call(account, std::move(get));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json& branch = member_of(answer->body, "default_branch");
  if (branch.is_string()) return branch.get<std::string>();
  return std::unexpected(
      engine::ApiError::plain("GitHub didn't say what " + repo + "'s main branch is.", 400));
}

// Describes what issue_to_item makes, plus the readable time that is derived from "created". The
// sample link depends on the configured web address, so it's built here and interned instead of
// being a literal.
std::vector<registry::OutputField> issue_item_fields() {
  using registry::output_field;
  const std::string issue = github_web_base() + "/acme/web/issues/128";
  std::vector<registry::OutputField> fields = {
      output_field("id", FieldKind::Text, "Its ID on GitHub", "2600000001"),
      output_field("number", FieldKind::Number, "Its number in the repository", "128"),
      output_field("repo", FieldKind::Text, "The repository", "acme/web"),
      output_field("title", FieldKind::Text, "Its title", "Login form loses the email"),
      output_field("body", FieldKind::LongText, "What it says", "Steps to reproduce: …", true),
      output_field("text", FieldKind::LongText, "What it says (same as body)", "Steps to reproduce: …", true),
      output_field("author", FieldKind::Text, "Who opened it", "zir"),
      output_field("state", FieldKind::Text, "open or closed", "open"),
      output_field("labels", FieldKind::List, "Its labels", "bug, frontend", true),
      output_field("url", FieldKind::Link, "Opens it on GitHub", registry::intern_text(issue)),
      output_field("link", FieldKind::Link, "Opens it on GitHub", registry::intern_text(issue)),
      output_field("pullRequest", FieldKind::YesNo, "It's a pull request", "false"),
      output_field("draft", FieldKind::YesNo, "A draft pull request", "false"),
      output_field("created", FieldKind::Time, "When it was opened", "2026-10-27T11:30:00Z"),
      registry::readable_when_field("When it was opened, easy to read", "created"),
      output_field("service", FieldKind::Text, "Where it came from", "github")};
  return fields;
}

}  // namespace talvick::pipelines::nodes::github
