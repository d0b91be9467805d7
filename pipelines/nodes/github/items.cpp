/*
 * Turns a repository's listing of issues, pull requests or releases into trigger items.
 * GitHubItemWatch::poll asks its pacing first, then reads the memory saved under its key, sends
 * the listing request with the saved ETag, and reports the elements whose key is above the saved
 * highest one, oldest first. It saves the new highest key and ETag before it returns.
 * run_github_item_trigger shares the request, the two filters and the record builder but keeps no
 * memory: it gives the first match of one fresh listing.
 */
#include "pipelines/nodes/github/items.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/github/github.h"
#include "pipelines/trackers/github_refs.h"

namespace talvick::pipelines::nodes::github {
namespace {

using registry::StepFailed;
using registry::StepOutput;

// The cap comes after the settings filter and keeps the highest keys: of 30 matching elements the
// 5 with the lowest keys are dropped.
constexpr std::size_t kMostItems = 25;
// Applied before the seconds become milliseconds, so a huge header value can't overflow the
// multiplication: 999999 counts as 3600.
constexpr std::uint64_t kLongestQuietSeconds = 3600;

// A missing, negative or non-integer key becomes 0. The watch reports keys strictly above a saved
// one that is at least 0, so such an element isn't taken for a new one.
std::uint64_t key_of(GitHubItemKind kind, const Json& element) {
  const Json& key = member_of(element, kind == GitHubItemKind::Release ? "id" : "number");
  // The unsigned test must come first: a value above the signed maximum would turn negative in the
  // signed read below and be lost as 0.
  if (key.is_number_unsigned()) return key.get<std::uint64_t>();
  if (key.is_number_integer() && key.get<std::int64_t>() >= 0) return key.get<std::uint64_t>();
  return 0;
}

std::string lowered_setting(const Json& settings, std::string_view key) {
  return core::to_lower(core::trim_white_space(text_of(settings, key)));
}

// Needs ms to be 0 or more. The limit is tested by subtraction because now + ms could itself
// overflow: with now 5 below the maximum and ms at 1000, the result is the maximum.
std::int64_t saturated_add(std::int64_t now, std::int64_t ms) {
  return now > std::numeric_limits<std::int64_t>::max() - ms ? std::numeric_limits<std::int64_t>::max() : now + ms;
}

}  // namespace

engine::ApiRequest github_items_request(GitHubItemKind kind, const std::string& repo) {
  engine::ApiRequest r;
  const std::string base = github_api_base() + "/repos/" + repo;
  switch (kind) {
    case GitHubItemKind::Issue:
    case GitHubItemKind::PullRequest:
      r.path = base + (kind == GitHubItemKind::Issue ? "/issues" : "/pulls");
      // One page is read per check, so the newest must come first. Asking for every state keeps an
      // issue visible that was opened and closed between two checks.
      r.query = {{"per_page", "30"}, {"state", "all"}, {"sort", "created"}, {"direction", "desc"}};
      break;
    case GitHubItemKind::Release:
      r.path = base + "/releases";
      r.query = {{"per_page", "30"}};
      break;
  }
  return r;
}

bool github_item_listed(GitHubItemKind kind, const Json& element) {
  if (!element.is_object()) return true;
  // The member's presence decides, whatever its value.
  if (kind == GitHubItemKind::Issue) return !element.contains("pull_request");
  // Only a draft of exactly true is left out; a missing or odd value keeps the release.
  if (kind == GitHubItemKind::Release) return member_of(element, "draft") != Json(true);
  return true;
}

// Both settings must match when both are set; one that is blank after trimming filters nothing.
bool github_item_passes_settings(const Json& settings, const Json& element) {
  if (const std::string label = lowered_setting(settings, "label"); !label.empty()) {
    const Json& labels = member_of(element, "labels");
    // The whole label name must match: a setting of " Bug " takes the label "bug" but not
    // "bug-report". The title test below, by contrast, looks for a part of the text.
    const bool has = labels.is_array() && std::any_of(labels.begin(), labels.end(), [&](const Json& l) {
                       const Json& name = member_of(l, "name");
                       return name.is_string() && core::to_lower(name.get<std::string>()) == label;
                     });
    if (!has) return false;
  }
  if (const std::string wanted = lowered_setting(settings, "titleContains"); !wanted.empty()) {
    const Json& title = member_of(element, "title");
    const Json& name = member_of(element, "name");
    // The name is a fallback for elements without a title, such as releases. With neither, the
    // text is empty and can't contain the wanted words, so the element fails.
    const std::string text = title.is_string() ? title.get<std::string>()
                             : name.is_string() ? name.get<std::string>()
                                                : std::string();
    if (core::to_lower(text).find(wanted) == std::string::npos) return false;
  }
  return true;
}

Json github_item_record(GitHubItemKind kind, const Json& element, const std::string& repo) {
  if (kind != GitHubItemKind::Release) return issue_to_item(element, repo);
  const std::string name = text_of(element, "name");
  const std::string tag = text_of(element, "tag_name");
  const Json& pre = member_of(element, "prerelease");
  const std::string body = clip_long_text(text_of(element, "body"));
  // The id, tag, link and date go on as GitHub gave them, so they can be null; the title falls
  // back to the tag when the release has no name.
  return Json{{"id", member_of(element, "id")},
              {"repo", repo},
              {"tag", member_of(element, "tag_name")},
              {"title", !name.empty() ? name : tag},
              {"body", body},
              {"text", body},
              {"author", text_of(member_of(element, "author"), "login")},
              {"prerelease", pre.is_boolean() ? pre.get<bool>() : false},
              {"url", member_of(element, "html_url")},
              {"link", member_of(element, "html_url")},
              {"published", member_of(element, "published_at")},
              {"service", "github"}};
}

bool github_item_key_less(GitHubItemKind kind, const Json& a, const Json& b) {
  return key_of(kind, a) < key_of(kind, b);
}

std::optional<std::string> answer_header(const engine::ApiResponse& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers)
    if (core::to_lower(key) == core::to_lower(name)) return value;
  return std::nullopt;
}

// The memory key is built from the account before the account is moved. Members are initialised in
// the order the class declares them, so memory_key_ must stay declared above account_.
GitHubItemWatch::GitHubItemWatch(GitHubItemKind kind, Json settings, const std::string& trigger_key,
                                 std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : kind_(kind),
      settings_(std::move(settings)),
      memory_key_("github/" + trigger_key + "/" + account.value_or("")),
      account_(std::move(account)),
      host_(std::move(host)) {}

// A plain cast would turn a time above the signed maximum negative and make each hold look
// unfinished.
std::int64_t clamp_now(std::uint64_t at_ms) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(at_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// Each hold ends at its own moment: with quiet_until at 61000, a check at 60999 gives no items and
// one at 61000 goes on. The quiet time isn't cleared here; poll does that on the next full answer.
std::optional<engine::TriggerItems> WatchPacing::before_check(std::int64_t now) {
  if (quiet_until && now < *quiet_until) return engine::TriggerItems(std::vector<Json>{});
  if (slowed && now < slow_until) return engine::TriggerItems(core::fail(core::ErrorKind::Other, slow_text));
  slowed = false;
  return std::nullopt;
}

// The message is stored because checks made during the hold repeat it without a new call.
engine::TriggerItems WatchPacing::slow_down(std::int64_t now, const engine::ApiError& error) {
  slowed = true;
  slow_until = trackers::hold_end(
      now, error.kind == engine::ApiErrorKind::Wait ? std::optional<std::uint64_t>(error.wait_ms) : std::nullopt);
  slow_text = fmt::format("{} asked Talvick to slow down: {}", "GitHub", error.message);
  return core::fail(core::ErrorKind::Other, slow_text);
}

// The slow-down wins because a 429 is reached only once the quiet time has passed, so a
// quiet_until still set then is the older moment. Negative times become 0 before the unsigned
// cast.
std::optional<std::uint64_t> WatchPacing::next_moment() const {
  if (slowed) return static_cast<std::uint64_t>(std::max<std::int64_t>(slow_until, 0));
  if (quiet_until) return static_cast<std::uint64_t>(std::max<std::int64_t>(*quiet_until, 0));
  return std::nullopt;
}

std::optional<std::uint64_t> GitHubItemWatch::retry_at() { return pacing_.next_moment(); }

engine::TriggerItems GitHubItemWatch::poll(std::uint64_t at_ms) {
  const std::int64_t now = clamp_now(at_ms);
  if (!account_) return core::fail(core::ErrorKind::Other, "No GitHub account is connected to this trigger.");
  if (auto held = pacing_.before_check(now)) return std::move(*held);
  auto repo = trackers::parse_github_repo(text_of(settings_, "repo"));
  if (!repo) return core::fail(core::ErrorKind::Other, repo.error());

  // Parsing doesn't throw here: absent or broken memory gives a discarded value, which is no
  // object and so isn't usable.
  Json memory = Json::parse(host_->read_cursor(memory_key_).value_or(""), nullptr, false);
  // Memory of another repository is ignored whole: its ETag and highest key say nothing about this
  // listing.
  const bool usable = memory.is_object() && member_of(memory, "repo") == Json(*repo);
  engine::ApiRequest request = github_items_request(kind_, *repo);
  if (usable && member_of(memory, "etag").is_string())
    request = engine::with_header(std::move(request), "If-None-Match", memory["etag"].get<std::string>());
  auto answer = host_->account_call(*account_, std::move(request));
  if (!answer) {
    const engine::ApiError& error = answer.error();
    // An unchanged listing arrives as an error with status 304. It is a success with no items, and
    // the saved memory stays as it is.
    if (error.status == 304) return std::vector<Json>{};
    if (error.status == 429) return pacing_.slow_down(now, error);
    return core::fail(core::ErrorKind::Other, error.message);
  }

  // Cleared first, so an answer without a readable interval ends the earlier one. A header of "60"
  // at 1000000 gives 1060000.
  pacing_.quiet_until.reset();
  if (auto interval = answer_header(*answer, "x-poll-interval"))
    if (auto seconds = unsigned_decimal(*interval))
      pacing_.quiet_until =
          saturated_add(now, static_cast<std::int64_t>(std::min(*seconds, kLongestQuietSeconds)) * 1000);

  // These pointers reach into the answer's body, which must stay alive and unchanged until the
  // records are built.
  std::vector<const Json*> listed;
  if (answer->body.is_array())
    for (const Json& element : answer->body)
      if (github_item_listed(kind_, element)) listed.push_back(&element);
  // Taken over the listed elements before the settings filter, so one that doesn't match now isn't
  // looked at again after its settings or labels change.
  std::uint64_t highest = 0;
  for (const Json* element : listed) highest = std::max(highest, key_of(kind_, *element));

  std::vector<Json> items;
  std::uint64_t last = 0;
  const Json& stored_last = member_of(memory, "last");
  // Without a usable saved key this check only sets the starting point: a first listing with 41
  // and 42 reports nothing and saves 42, and a later 43 is then reported.
  const bool known = usable && (stored_last.is_number_unsigned() ||
                                (stored_last.is_number_integer() && stored_last.get<std::int64_t>() >= 0));
  if (known) {
    last = stored_last.get<std::uint64_t>();
    std::vector<const Json*> fresh;
    for (const Json* element : listed)
      if (key_of(kind_, *element) > last) fresh.push_back(element);
    std::stable_sort(fresh.begin(), fresh.end(),
                     [&](const Json* a, const Json* b) { return github_item_key_less(kind_, *a, *b); });
    for (const Json* element : fresh)
      if (github_item_passes_settings(settings_, *element)) items.push_back(github_item_record(kind_, *element, *repo));
    if (items.size() > kMostItems) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(kMostItems));
  }
  const auto etag = answer_header(*answer, "etag");
  // The larger key is kept so that a deleted element can't move the position back: with 42 saved
  // and 41 now the highest, 42 stays. A missing ETag is saved as null, which makes the next
  // request unconditional.
  host_->save_trigger_position(memory_key_, Json{{"at", now},
                                                 {"etag", etag ? Json(*etag) : Json()},
                                                 {"last", std::max(last, highest)},
                                                 {"repo", *repo}}
                                                .dump());
  return items;
}

registry::StepOutcome run_github_item_trigger(GitHubItemKind kind, const registry::StepContext& context,
                                              const Json& settings, const Json& input) {
  // Input that is already there becomes the output without a call to GitHub; only a null input
  // leads to a fresh listing.
  if (!input.is_null()) return StepOutput{input, {}};
  if (!context.account || context.account->empty())
    return StepFailed{registry::not_retryable("Connect this trigger to a GitHub account.")};
  auto repo = trackers::parse_github_repo(text_of(settings, "repo"));
  if (!repo) return StepFailed{registry::not_retryable(repo.error())};
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account,
                                          github_items_request(kind, *repo));
  if (!answer) return StepFailed{engine::step_error_from_api(std::move(answer.error()))};
  // The first match in listing order wins, which for issues and pull requests is the newest. An
  // answer that is no list ends in the failure below.
  if (answer->is_array())
    for (const Json& element : *answer)
      if (github_item_listed(kind, element) && github_item_passes_settings(settings, element))
        return StepOutput{github_item_record(kind, element, *repo), {}};
  return StepFailed{registry::not_retryable("Nothing in this repository matches these settings yet.")};
}

}  // namespace talvick::pipelines::nodes::github
