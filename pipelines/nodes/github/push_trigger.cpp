/*
 * Finds the new pushes of a GitHub repository and turns them into the trigger's items, for the
 * timed check as well as for a run started by hand or run again. PushWatch::poll leads to
 * find_new_pushes, which lists the activity since the kept position, filters it, groups it by
 * branch, describes each group and, if asked, splits it by the tasks its commit messages link to.
 * When the token can't read the activity, check_branch_head compares branch heads instead. The
 * position is saved after the items are built, so a failed check meets the same pushes next time.
 * run_push_trigger shares the describing steps but doesn't move that position.
 */
#include "pipelines/nodes/github/push_trigger.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/github/github.h"
#include "pipelines/nodes/github/items.h"
#include "pipelines/nodes/github/pushes.h"
#include "pipelines/nodes/github/task_links.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/github_refs.h"
#include "pipelines/trackers/notion_ids.h"
#include "pipelines/trackers/readers.h"
#include "pipelines/trackers/task_refs.h"

namespace talvick::pipelines::nodes::github {
namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::Port;
using registry::StepFailed;
using registry::StepOutput;

constexpr std::int64_t kDayMs = 86'400'000;
// How far back a check reads once an earlier one has left a position. Older pushes are mentioned
// in a note, not read.
constexpr std::int64_t kCatchUpMs = 30 * kDayMs;
// Beyond this the oldest pushes of a check are dropped and counted in the note.
constexpr std::size_t kMostPushes = 100;
// How many commits of one task have their files looked up, since a commit not yet in the cache
// costs a request.
constexpr std::size_t kMostGroupFiles = 20;
constexpr std::string_view kNoCommit = "0000000000000000000000000000000000000000";

// For failures found here and not by GitHub. Their 400 is neither 403 nor 404, so
// explain_repo_access hands the message on unchanged.
engine::ApiError own_failure(std::string message) { return engine::ApiError::plain(std::move(message), 400); }

// Takes non-negative integers only. A number set from a signed variable is stored as signed and a
// parsed one as unsigned, so both forms are tested.
std::optional<std::uint64_t> whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

// Keeps the day: a time that starts "2026-10-27T11:30" gives "2026-10-27".
std::string date_text(std::int64_t ms) { return core::format_utc_ms(ms).substr(0, 10); }
std::string date_of(const Json& time) {
  // A time that isn't text or can't be parsed gives an empty date, and the notes then show nothing
  // in its place.
  const auto ms = time.is_string() ? core::parse_timestamp_ms(time.get<std::string>()) : std::nullopt;
  return ms ? date_text(*ms) : std::string();
}

std::string host_of(const std::string& address) {
  auto url = core::parse_url(address);
  return url ? url->host_name() : std::string();
}

bool has_pattern(std::string_view branch) { return branch.find_first_of("*?") != std::string_view::npos; }

std::string branch_of_ref(const ActivityEntry& entry) {
  if (!entry.ref) return {};
  std::string_view name = *entry.ref;
  while (name.starts_with("refs/heads/")) name.remove_prefix(11);
  return std::string(name);
}

// ---------------------------------------------------------------------------------------------
// Task links

bool separator(char32_t c) {
  // Quotes and brackets end a word, so a link in parentheses or in Markdown comes out without
  // them. The hexadecimal values are Unicode's white space. Commas and full stops aren't here
  // because a link can contain them; task_links_of_message takes them off the end instead.
  switch (c) {
    case U'"': case U'\'': case U'(': case U')': case U'<': case U'>': case U'[': case U']': case U'`':
    case U'{': case U'}': case U'|':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x2000 && c <= 0x200A);
  }
}

// The words are views into `message`, which must outlive them. Two separators in a row give an
// empty word, which matches no link and no key.
std::vector<std::string_view> message_words(std::string_view message) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < message.size();) {
    const auto [c, length] = core::decode_utf8(message, i);
    if (separator(c)) {
      words.push_back(message.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  // The last word has no separator after it, so the loop hasn't added it.
  words.push_back(message.substr(start));
  return words;
}

// Gives the text a word must contain before it is parsed as a link to a task in this tracker.
std::string link_marker(std::string_view tracker) {
  const auto& e = *core::endpoints();
  if (tracker == "asana") return host_of(e.asana) + "/";
  if (tracker == "trello") return host_of(e.trello_web) + "/c/";
  if (tracker == "linear") return host_of(e.linear_web) + "/";
  // Each Jira site has its own subdomain, so the marker starts at the dot before the shared domain
  // and fits every site name.
  if (tracker == "jira") return "." + e.jira_cloud_domain + "/";
  std::string host = host_of(tracker == "todoist" ? e.todoist_web : e.notion_web);
  for (std::string_view sub : {"www.", "app."})
    if (host.starts_with(sub)) host.erase(0, sub.size());
  return host + "/";
}

std::optional<std::string> read_task_link(std::string_view tracker, std::string_view word) {
  if (tracker == "asana") return trackers::parse_asana_task_ref(word, "task");
  if (tracker == "trello") return trackers::parse_trello_card_ref(word);
  if (tracker == "todoist") return trackers::parse_todoist_task_ref(word);
  if (tracker == "notion") return trackers::notion_id_from_text(word);
  if (tracker == "linear") {
    // The reader can return a reference that names no workspace. That isn't a link; keys written
    // alone are matched against the known prefixes by bare_issue_keys.
    auto ref = trackers::read_linear_issue_ref(word);
    if (ref && ref->workspace) return ref->key;
    return std::nullopt;
  }
  // Jira is what remains, since read_push_settings accepts only six names. As with Linear, a
  // reference without its site isn't a link.
  auto ref = trackers::parse_jira_issue_ref(word);
  if (ref && ref->site) return ref->key;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Describing the commits of one task

using CommitFilesCache = std::map<std::string, std::vector<Json>>;

// Copies the whole push record and then narrows it to the commits at `positions`: files, diff,
// count, commits, title and text are made again, while members such as the repository and the
// pushes stay as they were. Callers pass the same cache for each task of a push, so a commit that
// links two tasks is looked up once.
std::expected<Json, engine::ApiError> describe_task_commits(engine::PipelineHost& host, const std::string& account,
                                                            const PushSettings& settings, const Json& base,
                                                            const std::vector<Json>& all,
                                                            const std::vector<std::size_t>& positions,
                                                            CommitFilesCache& cache) {
  std::vector<Json> group;
  for (std::size_t p : positions)
    if (p < all.size()) group.push_back(all[p]);
  Json record = base;
  const std::string repo = text_of(base, "repo");
  std::vector<Json> combined;
  // With 25 commits this starts at position 5, so the files come from the last 20. `commits` and
  // the count still cover the 25, and `fromNewest` tells readers that the file summary doesn't.
  const std::size_t from = group.size() > kMostGroupFiles ? group.size() - kMostGroupFiles : 0;
  for (std::size_t i = from; i < group.size(); ++i) {
    const std::string sha = text_of(group[i], "sha");
    auto cached = cache.find(sha);
    if (cached == cache.end()) {
      std::vector<Json> files;
      // The id goes into the path, so anything but a full commit id makes no request and counts as
      // a commit without files.
      if (is_commit_sha(sha)) {
        engine::ApiRequest r;
        r.path = github_api_base() + "/repos/" + repo + "/commits/" + sha;
        auto answer = host.account_call(account, std::move(r));
        // A 404 or 422 also counts as a commit without files. Any other failure ends the whole
        // description, unless the settings tolerate it after repeated failures. The empty list
        // goes into the cache too, so the next task doesn't ask again.
        if (answer) {
          const Json& listed = member_of(answer->body, "files");
          if (listed.is_array()) files = listed.get<std::vector<Json>>();
        } else if (answer.error().status != 404 && answer.error().status != 422 &&
                   !settings.tolerate_compare_failures) {
          return std::unexpected(std::move(answer.error()));
        }
      }
      cached = cache.emplace(sha, std::move(files)).first;
    }
    combined.insert(combined.end(), cached->second.begin(), cached->second.end());
  }
  // Commits of one task often touch the same file. The summary counts it once and uses the status
  // from the first commit in the list that has it.
  std::vector<Json> unique;
  for (const Json& f : combined)
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const Json& u) { return member_of(u, "filename") == member_of(f, "filename"); }))
      unique.push_back(f);
  Json files = summarize_files(unique);
  if (group.size() > kMostGroupFiles) files["fromNewest"] = kMostGroupFiles;
  record["files"] = std::move(files);
  // Built from the list with repeats, so each commit's patch of a file can appear, not only the
  // first.
  if (settings.include_code) record["diff"] = code_changes_text(combined);
  // A single commit links to its own page instead of the comparison of the whole push.
  if (group.size() == 1) record["link"] = record["compareUrl"] = member_of(group[0], "url");
  record["commitCount"] = group.size();
  record["commitWords"] = group.size() == 1 ? std::string("1 commit") : fmt::format("{} commits", group.size());
  record["commits"] = group;
  // The title and the text are made from the record, so they come after the counts, files and
  // commits they may draw on.
  record["title"] = push_title(record);
  record["text"] = push_text(record);
  return record;
}

// ---------------------------------------------------------------------------------------------
// The check

std::expected<std::vector<Json>, engine::ApiError> describe_push_groups(engine::PipelineHost& host,
                                                                        const std::string& account,
                                                                        const PushSettings& settings,
                                                                        const std::vector<ActivityEntry>& wanted,
                                                                        const Json& note, bool first_check) {
  // A list instead of a map keeps the branches in the order in which their first push appears, and
  // the pushes of a branch in the order they were passed in.
  std::vector<std::pair<std::string, std::vector<Json>>> groups;
  for (const ActivityEntry& entry : wanted) {
    const std::string branch = branch_of_ref(entry);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == branch; });
    // The iterator is taken from insert, because adding a group may move the others.
    if (group == groups.end()) group = groups.insert(groups.end(), {branch, {}});
    group->second.push_back(push_from_activity(entry));
  }
  std::vector<Json> records;
  for (const auto& [branch, pushes] : groups) {
    std::vector<std::vector<Json>> batches;
    // perPush makes a batch, and so a record, for each push; otherwise the pushes of a branch are
    // described together.
    if (settings.per_push)
      for (const Json& p : pushes) batches.push_back({p});
    else
      batches.push_back(pushes);
    for (auto& batch : batches) {
      auto record = describe_pushes(host, account, settings, branch, std::move(batch), note, first_check);
      if (!record) return std::unexpected(std::move(record.error()));
      const Json& listed = (*record)["pushes"];
      // Starting a branch without new commits is no news, so such a record is dropped. One push of
      // another kind is enough to keep it: a force push with no new commits still gets through.
      const bool only_creation =
          (*record)["commitCount"] == Json(0) && listed.is_array() &&
          std::all_of(listed.begin(), listed.end(),
                      [](const Json& p) { return member_of(p, "kind") == Json("branch_creation"); });
      if (!only_creation) records.push_back(std::move(*record));
    }
  }
  std::vector<Json> items;
  // An error at any record returns no items at all. The caller hasn't saved its position yet, so
  // nothing is passed on twice when the check is repeated.
  for (const Json& record : records) {
    auto split = split_push_by_task_links(host, account, settings, record);
    if (!split) return std::unexpected(std::move(split.error()));
    items.insert(items.end(), std::make_move_iterator(split->begin()), std::make_move_iterator(split->end()));
  }
  return items;
}

// A 404 for a branch can also mean that the repository itself can't be read. Asking for the
// repository tells the two apart: if that fails as well, its error is returned and
// explain_repo_access can explain it.
engine::ApiError missing_branch_error(engine::PipelineHost& host, const std::string& account, const std::string& repo,
                                      const std::string& branch) {
  engine::ApiRequest r;
  r.path = github_api_base() + "/repos/" + repo;
  auto answer = host.account_call(account, std::move(r));
  if (!answer) return std::move(answer.error());
  return own_failure(fmt::format("There's no branch “{}” in {}.", branch, repo));
}

std::expected<engine::ApiResponse, engine::ApiError> get_branch(engine::PipelineHost& host, const std::string& account,
                                                                const std::string& repo, const std::string& branch,
                                                                const Json& etag) {
  auto path = branch_path(branch);
  // A name that can't go into a path fails here without a request, with a 400 instead of GitHub's
  // 404.
  if (!path) return std::unexpected(own_failure(fmt::format("“{}” isn't a branch name GitHub can have.", branch)));
  engine::ApiRequest r;
  r.path = github_api_base() + "/repos/" + repo + "/branches/" + *path;
  // With the tag of the last answer GitHub replies 304 if the branch hasn't changed. That comes
  // back as an error, so a caller that passes a tag has to handle it.
  if (etag.is_string()) r.headers = {{"If-None-Match", etag.get<std::string>()}};
  return host.account_call(account, std::move(r));
}

// The way to watch a branch without its activity: the difference between the kept head and the
// present one becomes a single push. Several pushes between two checks look like one, and nobody
// knows who made them, so the pusher is null and PushFilter has no entry to judge.
std::expected<std::vector<Json>, engine::ApiError> check_branch_head(PushCheck& check, std::int64_t now,
                                                                     const PushSettings& settings,
                                                                     const std::string& watched, const Json& kept,
                                                                     Json fresh) {
  engine::PipelineHost& host = *check.host;
  // A pattern names no single branch whose head could be read.
  if (has_pattern(settings.branch))
    return std::unexpected(own_failure(
        "This GitHub token can't read the repository's activity, so the trigger can watch one branch only. Write a "
        "branch name without * or ?."));
  // `mode` is already set when find_new_pushes has just switched over. Otherwise the old `modeAt`
  // is carried on; without it the day wouldn't be counted from the switch and the activity would
  // be tried again at once.
  if (!fresh.contains("mode")) {
    fresh["mode"] = "commits";
    fresh["modeAt"] = member_of(kept, "modeAt");
  }
  auto answer = get_branch(host, check.account, settings.repo, watched, member_of(kept, "headEtag"));
  if (!answer) {
    // The head is the same as at the last check, so the kept position still holds and nothing is
    // saved.
    if (answer.error().status == 304) return std::vector<Json>{};
    if (answer.error().status == 404)
      return std::unexpected(missing_branch_error(host, check.account, settings.repo, watched));
    return std::unexpected(std::move(answer.error()));
  }
  const std::string head = text_of(member_of(answer->body, "commit"), "sha");
  fresh["head"] = head;
  const auto etag = answer_header(*answer, "etag");
  fresh["headEtag"] = etag ? Json(*etag) : Json();
  // Captures `fresh` by reference, so it writes what is in there when it is called.
  const auto save = [&] { host.save_trigger_position(check.memory_key, fresh.dump()); };
  std::string before;
  const bool first = !member_of(kept, "head").is_string();
  if (!first) {
    before = kept["head"].get<std::string>();
  } else if (settings.first_days == 0) {
    // With no earlier head to compare with and no days to look back, this check only notes where
    // to start.
    save();
    return std::vector<Json>{};
  } else {
    // Asks for the newest commit that was already there when the window began. With firstDays 3
    // that is the last one up to three days ago, and what came after it counts as new.
    engine::ApiRequest r;
    r.path = github_api_base() + "/repos/" + settings.repo + "/commits";
    r.query = {{"sha", watched}, {"until", core::format_utc_ms(now - settings.first_days * kDayMs)}, {"per_page", "1"}};
    auto listed = host.account_call(check.account, std::move(r));
    if (!listed) return std::unexpected(std::move(listed.error()));
    const Json& body = listed->body;
    // A branch with no commit that old gets kNoCommit as its `before`.
    before = body.is_array() && !body.empty() && member_of(body[0], "sha").is_string() ? body[0]["sha"].get<std::string>()
                                                                                      : std::string(kNoCommit);
  }
  // The head hasn't moved, but saving keeps the new tag, which can make the next check a 304.
  if (before == head) {
    save();
    return std::vector<Json>{};
  }
  const Json push = {{"pusher", nullptr}, {"at", core::format_utc_ms(now)}, {"before", before},
                     {"after", head},     {"forced", false},                {"kind", "push"}};
  auto record = describe_pushes(host, check.account, settings, watched, {push}, nullptr, first);
  if (!record) return std::unexpected(std::move(record.error()));
  // Whether history was rewritten shows only once the push is described. It was built with
  // `forced` false, so a record with `replaced` is corrected both at the top and in its one push.
  if (record->contains("replaced")) {
    (*record)["forced"] = true;
    (*record)["pushes"][0]["forced"] = true;
  }
  (*record)["fromBranchHead"] = true;
  auto items = split_push_by_task_links(host, check.account, settings, *record);
  if (!items) return std::unexpected(std::move(items.error()));
  // Comes after both steps that can fail; saved earlier, a failure would lose these commits.
  save();
  return *items;
}

// A refusal GitHub means as "wait": a 429 (GitHub's used-up limits come back so), or a 403 about
// its secondary rate limit.
bool wait_refusal(const engine::ApiError& e) {
  return e.status == 429 || e.kind == engine::ApiErrorKind::Wait ||
         (e.status == 403 && core::to_lower(e.message).find("secondary rate limit") != std::string::npos);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> task_links_of_message(std::string_view message,
                                                                       const PushSettings& settings) {
  // The links come in the order of first mention, as pairs of task id and link.
  std::vector<std::pair<std::string, std::string>> links;
  if (!settings.tracker) return links;
  const std::string& tracker = *settings.tracker;
  const std::string marker = link_marker(tracker);
  const bool keyed = tracker == "jira" || tracker == "linear";
  // A task named twice in a message appears once, with the link found first.
  const auto add = [&](std::string id, std::string link) {
    if (std::none_of(links.begin(), links.end(), [&](const auto& l) { return l.first == id; }))
      links.emplace_back(std::move(id), std::move(link));
  };
  for (std::string_view word : message_words(message)) {
    // A sentence may end right after a link, so punctuation at the end is taken off before
    // parsing; otherwise it could end up in the id or the link.
    if (word.find(marker) != std::string_view::npos) {
      while (!word.empty() && std::string_view(",.!*:;?_").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
      if (auto id = read_task_link(tracker, word))
        add(*id, word.starts_with("http") ? std::string(word) : "https://" + std::string(word));
    } else if (keyed && word.find("://") == std::string_view::npos) {
      // Reached only for Jira and Linear, and not for words with "://", so a key inside some other
      // address doesn't count as naming the task.
      for (const std::string& key : bare_issue_keys(word, settings.key_prefixes.keys)) {
        const auto& web = settings.key_prefixes.web;
        // Without a web base the key itself stands in for the link. With one, ABC-1 ends in
        // "/browse/ABC-1" for Jira and ENG-1 in "/issue/ENG-1" for Linear.
        add(key, !web ? key : *web + (tracker == "jira" ? "/browse/" : "/issue/") + key);
      }
    }
  }
  return links;
}

// Gives one item per linked task, and a commit that links two tasks goes into both. If commit 0
// links A, commit 1 links A and B, and commit 2 links nothing, A gets 0 and 1, B gets 1, and 2 is
// unlinked. Without a tracker the record passes through unchanged.
std::expected<std::vector<Json>, engine::ApiError> split_push_by_task_links(engine::PipelineHost& host,
                                                                            const std::string& account,
                                                                            const PushSettings& settings,
                                                                            const Json& record) {
  if (!settings.tracker) return std::vector<Json>{record};
  const Json& listed = member_of(record, "commits");
  const std::vector<Json> commits = listed.is_array() ? listed.get<std::vector<Json>>() : std::vector<Json>{};
  struct Group {
    std::string id, link;
    std::vector<std::size_t> commits;
  };
  std::vector<Group> groups;
  std::vector<std::size_t> unlinked;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const auto links = task_links_of_message(text_of(commits[i], "message"), settings);
    if (links.empty()) unlinked.push_back(i);
    for (const auto& [id, link] : links) {
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.id == id; });
      if (g == groups.end()) g = groups.insert(groups.end(), Group{id, link, {}});
      g->commits.push_back(i);
    }
  }
  // No commit links a task. The record goes on whole if a later step has a task of its own;
  // otherwise there is nowhere to send it and the result is empty.
  if (groups.empty()) return settings.step_has_task ? std::vector<Json>{record} : std::vector<Json>{};
  CommitFilesCache cache;
  std::vector<Json> items;
  for (const Group& g : groups) {
    auto item = describe_task_commits(host, account, settings, record, commits, g.commits, cache);
    if (!item) return std::unexpected(std::move(item.error()));
    (*item)["task"] = {{"tool", *settings.tracker}, {"id", g.id}, {"link", g.link}};
    items.push_back(std::move(*item));
  }
  if (!unlinked.empty()) {
    // Commits without a link get an item of their own only when a later step has a task for them.
    // If not, the other items carry their number in `leftOut`, so the loss can be seen.
    if (settings.step_has_task) {
      auto item = describe_task_commits(host, account, settings, record, commits, unlinked, cache);
      if (!item) return std::unexpected(std::move(item.error()));
      (*item)["unlinked"] = true;
      items.push_back(std::move(*item));
    } else {
      for (Json& item : items) item["leftOut"] = unlinked.size();
    }
  }
  return items;
}

// Reads the old position into `kept` and builds the new one in `fresh`, which is stored only by a
// save. An empty list can mean that nothing is new, that nothing was wanted, or that this check
// only set the starting point.
std::expected<std::vector<Json>, engine::ApiError> find_new_pushes(PushCheck& check, std::int64_t now) {
  engine::PipelineHost& host = *check.host;
  auto read = read_push_settings(check.settings);
  if (!read) return std::unexpected(own_failure(read.error()));
  // Fills in the key prefixes, so it needs the record before the const reference below is taken.
  load_key_prefixes(*read, host, check.memory_key, now);
  const PushSettings& settings = *read;
  const std::string branch_setting = text_of(check.settings, "branch");
  // Parses without throwing. A missing or damaged position gives something that isn't an object,
  // which the next test turns into a first check.
  Json kept = Json::parse(host.read_cursor(check.memory_key).value_or(""), nullptr, false);
  // A position belongs to one repository and branch setting. The texts are compared as typed, so
  // writing the same branch in another way also starts over.
  if (!kept.is_object() || member_of(kept, "repo") != Json(text_of(check.settings, "repo")) ||
      !member_of(kept, "repo").is_string() || member_of(kept, "branch") != Json(branch_setting) ||
      !member_of(kept, "branch").is_string())
    kept = Json();
  std::string watched = settings.branch;
  if (watched.empty()) {
    // The default branch is looked up once and then kept with the position, which spares a request
    // at each later check.
    if (member_of(kept, "resolved").is_string()) {
      watched = kept["resolved"].get<std::string>();
    } else {
      auto main = repo_default_branch(host, check.account, settings.repo);
      if (!main) return std::unexpected(std::move(main.error()));
      watched = *main;
    }
  }
  // Asked only when there is no position yet, so a mistyped branch fails at once instead of
  // waiting for pushes that don't come. A pattern or an empty setting has no one name to ask for.
  if (kept.is_null() && !settings.branch.empty() && !has_pattern(settings.branch)) {
    auto exists = get_branch(host, check.account, settings.repo, settings.branch, Json());
    if (!exists) {
      if (exists.error().status == 404)
        return std::unexpected(missing_branch_error(host, check.account, settings.repo, settings.branch));
      return std::unexpected(std::move(exists.error()));
    }
  }
  // Stores the settings' own texts, not the cleaned ones, because the next check compares them
  // with the settings as typed.
  Json fresh = {{"repo", text_of(check.settings, "repo")}, {"branch", branch_setting}, {"resolved", watched}, {"at", now}};
  const Json& mode_at = member_of(kept, "modeAt");
  // For a day after the activity was refused, the branch head is checked without trying the
  // activity. After that the code below tries it again and, if refused, starts another day. The
  // stored time is capped so that adding a day can't overflow.
  if (member_of(kept, "mode") == Json("commits") && whole(mode_at) &&
      now < static_cast<std::int64_t>(std::min<std::uint64_t>(*whole(mode_at), std::numeric_limits<std::int64_t>::max() - kDayMs)) + kDayMs)
    return check_branch_head(check, now, settings, watched, kept, std::move(fresh));

  const std::optional<std::uint64_t> last_id = whole(member_of(kept, "lastId"));
  // A baseline check only notes the newest entry and passes nothing on. That happens on a first
  // check with firstDays 0, and on the return from check_branch_head, whose position has a head
  // but no `lastId`. One page is enough for it.
  const bool baseline = (kept.contains("head") && !last_id) || (!last_id && settings.first_days == 0);
  ActivityLimits limits;
  limits.last_id = last_id;
  limits.pages = baseline ? 1 : 10;
  // A later check looks back 30 days at most, a first one firstDays: with 7 the window starts a
  // week before now.
  if (!baseline) limits.window_start_ms = now - (last_id ? kCatchUpMs : settings.first_days * kDayMs);
  engine::ApiRequest first = activity_request(settings.repo, settings.branch, watched, "100");
  // Lets GitHub answer 304 if the list hasn't changed; then the kept position is still right and
  // isn't saved again.
  if (member_of(kept, "etag").is_string()) first.headers = {{"If-None-Match", kept["etag"].get<std::string>()}};
  auto activity = read_activity(host, check.account, std::move(first), limits);
  if (!activity) {
    const engine::ApiError& e = activity.error();
    if (e.status == 304) return std::vector<Json>{};
    // A refusal that isn't about limits suggests that the token may not read the activity, so the
    // trigger turns to the branch head. A limit must not cause that switch, as waiting is enough.
    if ((e.status == 403 || e.status == 404) && !wait_refusal(e)) {
      fresh["mode"] = "commits";
      fresh["modeAt"] = now;
      return check_branch_head(check, now, settings, watched, kept, std::move(fresh));
    }
    return std::unexpected(std::move(activity.error()));
  }
  ActivityRead& listing = *activity;
  // GitHub's wish for the time between checks is honoured up to an hour: 60 seconds sets now +
  // 60,000 ms, and 7,200 seconds counts as 3,600.
  if (listing.poll_seconds && check.quiet_until)
    *check.quiet_until = now + static_cast<std::int64_t>(std::min<std::uint64_t>(*listing.poll_seconds, 3600)) * 1000;
  // The list runs from newest to oldest, so the front entry is the new position. It is taken
  // before filtering, so entries that aren't wanted are passed over for good as well.
  const std::optional<std::uint64_t> newest_id = listing.entries.empty() ? std::nullopt : listing.entries.front().id;
  // With an empty list the old id stays. If there was none, 0 is stored, which still counts as a
  // position, so the next check isn't treated as the first.
  fresh["lastId"] = newest_id ? *newest_id : last_id.value_or(0);
  fresh["lastAt"] = listing.entries.empty() ? member_of(kept, "lastAt") : listing.entries.front().timestamp.json();
  fresh["etag"] = listing.etag ? Json(*listing.etag) : Json();
  const auto save = [&] { host.save_trigger_position(check.memory_key, fresh.dump()); };
  if (baseline) {
    save();
    return std::vector<Json>{};
  }
  // The wanted entries are moved out of the listing: it isn't read again.
  const PushFilter filter(check.settings);
  std::vector<ActivityEntry> wanted;
  for (ActivityEntry& entry : listing.entries)
    if (filter.wanted(entry, watched)) wanted.push_back(std::move(entry));
  // From here the oldest push is in front: the cut below drops from the front, and the
  // descriptions follow the order in which things happened.
  std::reverse(wanted.begin(), wanted.end());
  Json note;
  // Of 130 wanted pushes the 30 oldest go, and the note names that number and the time of the
  // oldest. That time has to be read before the erase.
  if (wanted.size() > kMostPushes) {
    const std::size_t cut = wanted.size() - kMostPushes;
    const Json since = wanted.front().timestamp.json();
    note = {{"pushes", cut}, {"since", since}, {"text", fmt::format("…and {} more pushes since {}", cut, date_of(since))}};
    wanted.erase(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  // Reading ended before it reached the last known entry, so pushes may be missing.
  // `stopped_early` tells our own limit on looking back from the end of GitHub's list.
  if (last_id && !listing.caught_up) {
    const Json& last_at = member_of(kept, "lastAt");
    const std::string text =
        listing.stopped_early
            ? fmt::format("…and older pushes from {} to {} weren't read (catch-up reads {} days at most).",
                          date_of(last_at), listing.stop_ms ? date_text(*listing.stop_ms) : std::string(), 30)
            : fmt::format("…GitHub no longer lists activity back to the last check ({}); some pushes may be missing.",
                          date_of(last_at));
    // With no wanted push there is no item that could carry the note, so the gap is reported as an
    // error. The save comes first; otherwise the same error would return at each check.
    if (wanted.empty() && !listing.stopped_early) {
      save();
      return std::unexpected(own_failure(fmt::format(
          "GitHub no longer lists activity back to the last check ({}). Talvick started again from now; pushes in "
          "between may be missing.",
          date_of(last_at))));
    }
    // Takes the place of a note about cut pushes but keeps its number.
    note = {{"pushes", note.is_object() ? note["pushes"] : Json(0)}, {"since", last_at}, {"unread", true}, {"text", text}};
  }
  if (!wanted.empty()) fresh["lastAfter"] = wanted.back().after.json();
  auto items = describe_push_groups(host, check.account, settings, wanted, note, !last_id);
  // A request to wait isn't a failure of these pushes, so it isn't counted.
  if (!items && !wait_refusal(items.error())) {
    // The third check in a row that fails at the same place passes the pushes with the error
    // written into them, so one commit GitHub can't read doesn't hold the trigger for good.
    const std::uint64_t at = last_id.value_or(0);
    // The count belongs to one position. A failure doesn't save, so the next check meets the same
    // `lastId`: the first two return the error with counts 1 and 2, and the third tries again with
    // the tolerant settings. A failure at another position starts at 1.
    check.failures = check.failing_at == at ? check.failures + 1 : 1;
    check.failing_at = at;
    if (check.failures >= 3) {
      PushSettings tolerant = settings;
      tolerant.tolerate_compare_failures = true;
      items = describe_push_groups(host, check.account, tolerant, wanted, note, !last_id);
    }
  }
  if (!items) return std::unexpected(std::move(items.error()));
  // Reset once the pushes are described, just before the position moves past them.
  check.failures = 0;
  save();
  return *items;
}

// Rewrites only the message, and only for a 403 or 404 that isn't about limits. The status stays,
// so callers can still decide by it. It costs one more request, which shows what kind of token
// this is.
engine::ApiError explain_repo_access(engine::PipelineHost& host, const std::string& account, engine::ApiError error,
                                     const std::string& repo) {
  if (error.status != 403 && error.status != 404) return error;
  // Left as it is because wait_refusal recognises a secondary rate limit by its message; a new
  // text would hide it.
  if (error.status == 403 && core::to_lower(error.message).find("rate limit") != std::string::npos) return error;
  engine::ApiRequest who;
  who.path = github_api_base() + "/user";
  auto answer = host.account_call(account, std::move(who));
  // GitHub sends this header for classic tokens, so its absence is read as a fine-grained token,
  // and the advice below differs.
  std::optional<std::string> scopes;
  if (answer)
    for (const auto& [name, value] : answer->headers)
      if (name == "x-oauth-scopes") scopes = value;
  bool repo_scope = false;
  if (scopes)
    for (std::string_view rest = *scopes;;) {
      // Compares whole names from the comma-separated list, so "public_repo" doesn't pass for
      // "repo".
      const auto comma = rest.find(',');
      if (core::trim_white_space(rest.substr(0, comma)) == "repo") repo_scope = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  // A 403 means the token was refused. GitHub also answers 404 for a private repository the token
  // can't see, so the messages for that case leave open whether it exists.
  if (error.status == 403)
    error.message =
        !scopes ? fmt::format("This GitHub token isn't allowed to read {}. Give it Contents: read for this repository; "
                              "an organization may also have to approve the token.",
                              repo)
                : fmt::format("This GitHub token isn't allowed to read {}. If an organization owns it, it may block "
                              "classic tokens or need you to authorize this one for single sign-on (GitHub → Settings "
                              "→ Developer settings → Personal access tokens → Configure SSO).",
                              repo);
  else if (!scopes)
    error.message = fmt::format(
        "GitHub has no repository {0} that this token can read. If it exists, edit the fine-grained token on GitHub "
        "(Settings → Developer settings → Fine-grained tokens) so its Repository access includes {0}, with Contents: "
        "read. The same token keeps working; no new token or classic scope is needed.",
        repo);
  else if (repo_scope)
    error.message = fmt::format(
        "GitHub has no repository {} that this token can read. The token may read every repository your account can "
        "see, so check the name (owner/name) and that your account has access; an organization may also block classic "
        "tokens.",
        repo);
  else
    error.message = fmt::format(
        "GitHub has no repository {0} that this token can read. If it's private, the token needs the repo scope: add "
        "it on GitHub (Settings → Developer settings → Personal access tokens), or use a fine-grained token with "
        "Contents: read for {0}.",
        repo);
  return error;
}

// `check_` reads `account` before `account_` takes it over by a move, so `check_` has to be
// declared first in the class; the other way round its key and account would come from a
// moved-from value.
PushWatch::PushWatch(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                     std::shared_ptr<engine::PipelineHost> host)
    : check_{"github/" + trigger_key + "/" + account.value_or(""), std::move(settings), std::move(host),
             account.value_or(""), nullptr},
      account_(std::move(account)) {
  // Points into this same object, so a copied or moved PushWatch would still write to the old
  // one's pacing.
  check_.quiet_until = &pacing_.quiet_until;
}

std::optional<std::uint64_t> PushWatch::retry_at() { return pacing_.next_moment(); }

engine::TriggerItems PushWatch::poll(std::uint64_t at_ms) {
  const std::int64_t now = clamp_now(at_ms);
  if (!account_) return core::fail(core::ErrorKind::Other, "No GitHub account is connected to this trigger.");
  // The pacing may answer in place of a check, for example while a wait is still running; then
  // GitHub isn't asked.
  if (auto held = pacing_.before_check(now)) return std::move(*held);
  const std::string repo(core::trim_white_space(text_of(check_.settings, "repo")));
  auto items = find_new_pushes(check_, now);
  if (items) return std::move(*items);
  // The explanation may come before the test for waiting because it leaves errors about limits
  // untouched.
  engine::ApiError error = explain_repo_access(*check_.host, check_.account, std::move(items.error()), repo);
  if (wait_refusal(error)) return pacing_.slow_down(now, error);
  return core::fail(core::ErrorKind::Other, error.message);
}

// Handles three cases. An item that a check has already built passes through unchanged, an input
// with `runAgain` rebuilds an earlier run, and a null input looks up the latest push that the
// settings keep.
registry::StepOutcome run_push_trigger(const registry::StepContext& context, const Json& settings, const Json& input) {
  const bool again = input.is_object() && input.contains("runAgain");
  if (!again && !input.is_null()) return StepOutput{input, {}};
  if (!context.account || context.account->empty())
    return StepFailed{registry::not_retryable("Connect this trigger to a GitHub account.")};
  auto read = read_push_settings(settings);
  if (!read) return StepFailed{registry::not_retryable(read.error())};
  engine::PipelineHost& host = engine::pipeline_host(context);
  const std::string& account = *context.account;
  const auto failed = [&](engine::ApiError e) {
    return StepFailed{engine::step_error_from_api(explain_repo_access(host, account, std::move(e), read->repo))};
  };
  if (again) {
    // The repository, branch and pushes come from the earlier run and not from the present
    // settings, which may have changed since. The other settings, such as includeCode, apply as
    // they are now.
    const Json& earlier = input["runAgain"];
    const Json& listed = member_of(earlier, "pushes");
    const std::vector<Json> pushes = listed.is_array() ? listed.get<std::vector<Json>>() : std::vector<Json>{};
    const Json& branch = member_of(earlier, "branch");
    auto repo = trackers::parse_github_repo(text_of(earlier, "repo"));
    if (!branch.is_string() || !member_of(earlier, "repo").is_string() || pushes.empty() || !repo)
      return StepFailed{registry::not_retryable("Run history doesn't say which pushes this run had.")};
    PushSettings s = *read;
    s.repo = *repo;
    Json more = member_of(earlier, "more");
    // The note's text is written anew from its stored members; a missing number of pushes reads as
    // 0.
    if (more.is_object()) {
      const std::string date = date_of(member_of(more, "since"));
      more["text"] = member_of(more, "unread") == Json(true)
                         ? fmt::format("…and older pushes since {} weren't read.", date)
                         : fmt::format("…and {} more pushes since {}", whole(member_of(more, "pushes")).value_or(0), date);
    }
    const Json& first = member_of(earlier, "firstCheck");
    auto record = describe_pushes(host, account, s, branch.get<std::string>(), pushes, more,
                                  first.is_boolean() && first.get<bool>());
    if (!record) return StepFailed{engine::step_error_from_api(std::move(record.error()))};
    if (member_of(earlier, "fromBranchHead") == Json(true)) (*record)["fromBranchHead"] = true;
    // The earlier run covered only part of the push, while the record above describes the whole.
    // Its commits are found again by id, and an id that isn't in the new record is left out.
    if (member_of(earlier, "task").is_object() || member_of(earlier, "unlinked") == Json(true)) {
      std::vector<std::string> shas;
      const Json& before = member_of(earlier, "commits");
      for (const Json& c : before.is_array() ? before : Json::array())
        if (member_of(c, "sha").is_string()) shas.push_back(c["sha"].get<std::string>());
      const std::vector<Json> all = (*record)["commits"].get<std::vector<Json>>();
      std::vector<std::size_t> positions;
      for (std::size_t i = 0; i < all.size(); ++i)
        if (std::find(shas.begin(), shas.end(), text_of(all[i], "sha")) != shas.end()) positions.push_back(i);
      CommitFilesCache cache;
      auto item = describe_task_commits(host, account, s, *record, all, positions, cache);
      if (!item) return StepFailed{engine::step_error_from_api(std::move(item.error()))};
      // describe_task_commits doesn't set these, so they are copied from the earlier run.
      for (const char* key : {"task", "unlinked", "leftOut"})
        if (earlier.contains(key)) (*item)[key] = earlier[key];
      record = std::move(*item);
    }
    (*record)["runAgain"] = true;
    return StepOutput{std::move(*record), {}};
  }
  load_key_prefixes(*read, host, fmt::format("github/{}/{}/{}", context.run.workflow_id, context.node_id, account),
                    context.now_ms);
  std::string watched = read->branch;
  // With no branch set, the request gets the empty setting and `watched` carries the looked-up
  // name.
  const bool on_main = watched.empty();
  if (on_main) {
    auto main = repo_default_branch(host, account, read->repo);
    if (!main) return failed(std::move(main.error()));
    watched = *main;
  }
  engine::ApiRequest latest = activity_request(read->repo, on_main ? "" : read->branch, watched, "30");
  auto answer = host.account_call(account, std::move(latest));
  if (!answer) return failed(std::move(answer.error()));
  // Reads the rules once for the whole list instead of once per entry.
  const PushFilter filter(settings);
  if (answer->body.is_array())
    for (const Json& entry : answer->body) {
      // The first entry that passes is the one used, and older ones aren't tried, even if this one
      // gives no item.
      if (!filter.wanted(entry, watched)) continue;
      auto items = describe_push_groups(host, account, *read, {activity_entry(entry)}, nullptr, false);
      if (!items) return StepFailed{engine::step_error_from_api(std::move(items.error()))};
      // Splitting by task links can leave nothing, which ends the run with a reason instead of an
      // empty result.
      if (items->empty())
        return StepFailed{registry::not_retryable("The latest push links no task, and no later step has a task of its own.")};
      // A push that links several tasks gives several items, but a run by hand takes only the
      // first.
      return StepOutput{std::move(items->front()), {}};
    }
  return StepFailed{registry::not_retryable("There's no recent push on this branch that these settings keep.")};
}

// Describes the trigger to the registry: its form, defaults, output fields and the functions that
// run it. The setting names here must match those that read_push_settings, PushFilter and
// find_new_pushes look up; a name that differs would quietly fall back to its default.
NodeType push_trigger_type() {
  NodeType t = registry::new_node_type("github.trigger.new_push", "New push (GitHub)", NodeKind::Trigger);
  t.description =
      "Starts the pipeline when commits reach a branch: pushes, force pushes and merged pull requests. Pushes made "
      "while the pipeline or Talvick was off are caught up on the next check (up to 30 days), all in one run. "
      "“Route by task links” makes one run per task linked in the commit messages, so one repository can update "
      "many tasks; for Linear an ID such as ENG-123 counts too, when the account can see that team. GitHub is checked "
      "on a timer; a check with nothing new is free.";
  t.category = "github";
  t.icon = "branch";
  t.summary = "{repo} {branch}";
  t.inputs = {Port{"account", "GitHub", DataKind::Account}};
  t.outputs = {Port{"out", "The pushes", DataKind::Json}};
  t.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if"};
  t.keywords = {"github", "push", "commit", "commits", "branch", "merge", "code", "deploy", "trigger"};
  t.scopes = {"github:api"};
  t.poll_cost = registry::PollCost{"GitHub", "requests", 1, 1, "batch of pushes", false, 120000, false, false};
  t.private_by_default = true;
  t.runs_again = true;
  const auto text = github_text_setting;
  const auto yes_no = [](std::string_view title, std::string_view description) {
    Json s = {{"type", "boolean"}, {"title", title}};
    if (!description.empty()) s["description"] = description;
    return s;
  };
  const Json every = every_setting();
  Json first_days = text("When switched on the first time",
                         "Start from now, or also pass on the pushes of the last few days on the first check. Later "
                         "checks start where the last one ended.",
                         0);
  // These are texts on purpose: read_push_settings ignores a firstDays that isn't text, so the
  // number 3 would count as 0.
  first_days["enum"] = {"0", "1", "3", "7"};
  first_days["enumLabels"] = {"Start from now", "Also include pushes from the last day",
                              "Also include pushes from the last 3 days", "Also include pushes from the last 7 days"};
  Json links = text("Route by task links in commit messages",
                    "Off: one run with all the commits. Otherwise one run per task a commit message links to; commits "
                    "that link to none go to the comment step's own task, if it has one.",
                    0);
  // Apart from the empty value for off, these are the names read_push_settings accepts, in the
  // same spelling. The labels below belong to them by position, so both lists have to change
  // together.
  links["enum"] = {"", "asana", "todoist", "trello", "notion", "jira", "linear"};
  links["enumLabels"] = {"Off: one run for all the commits", "One run per Asana task linked",
                         "One run per Todoist task linked", "One run per Trello card linked",
                         "One run per Notion page linked", "One run per Jira issue linked or named (ABC-123)",
                         "One run per Linear issue linked or named (ENG-123)"};
  Json properties = {
      {"repo", text("Repository",
                    registry::intern_text("owner/name, such as acme/api, or its " + github_web_host() +
                                          " address. The token must be able to read it."),
                    300)},
      {"branch", text("Branch", "Such as main. Empty: the repository's main branch. * matches any text, as in release/*.",
                      250)},
      {"forcePushes", yes_no("Include force pushes", "")},
      {"prMerges", yes_no("Include merged pull requests", "Pushes made by merging a pull request, or by GitHub's merge queue.")},
      {"skipBots", yes_no("Leave out bots' pushes and commits", "Such as Dependabot's, and any account whose name ends in [bot].")},
      {"skipMergeCommits", yes_no("Leave out merge commits", "")},
      {"firstDays", first_days},
      {"perPush", yes_no("One run per push (instead of one per check)", "")},
      {"taskLinks", links},
      {"linksOnly", yes_no("Full links only", "For Linear: only full issue links count, not IDs such as ENG-123 in a commit message.")},
      {"includeCode", yes_no("Include code changes",
                             "For the local AI, which then sees what changed, not only the messages. Lock and generated "
                             "files are left out.")},
      {"every", every}};
  // A Json object sorts its keys by name, so the order of the form's fields is listed on its own.
  // A new setting has to be added to the properties and to this order, and to the defaults if it
  // has one.
  t.config_schema = {{"type", "object"},
                     {"properties", properties},
                     {"required", {"every"}},
                     {"order",
                      {"repo", "branch", "forcePushes", "prMerges", "skipBots", "skipMergeCommits", "firstDays", "perPush",
                       "taskLinks", "linksOnly", "includeCode", "every"}}};
  // These agree with the values read_push_settings uses for a missing key, so a form left alone
  // and an absent setting behave alike.
  t.default_config = {{"repo", ""},        {"branch", ""},          {"forcePushes", true}, {"prMerges", true},
                      {"skipBots", true},  {"skipMergeCommits", true}, {"firstDays", "0"},  {"perPush", false},
                      {"taskLinks", ""},   {"linksOnly", false},     {"includeCode", false}, {"every", "5"}};
  using registry::output_field;
  const std::string web = github_web_base();
  registry::OutputField pushes = output_field("pushes", FieldKind::List, "Each push: who, when, before, after", "2 pushes");
  pushes.sample = R"([{"pusher":"zir","at":"2026-10-27T11:30:00Z","before":"a1b2c3d4","after":"c3d4e5f6","forced":false,"kind":"push"}])";
  registry::OutputField commits = output_field("commits", FieldKind::List, "The commits: message, author, files", "Fix the login form");
  commits.sample = registry::intern_text(
      Json::array({{{"sha", "c3d4e5f6"}, {"short", "c3d4e5f"}, {"message", "Fix the login form"}, {"author", "zir"},
                    {"at", "2026-10-27T11:30:00Z"}, {"url", web + "/acme/web/commit/c3d4e5f6"}}})
          .dump());
  registry::OutputField files = output_field("files", FieldKind::Object, "Files changed: changed, added, removed, names", "changed: 7");
  files.sample = R"({"changed":7,"added":1,"removed":0,"names":["src/login.ts"]})";
  // Only a view is held here, so the text is interned; the temporary string behind it ends with
  // this statement.
  const std::string_view compare = registry::intern_text(web + "/acme/web/compare/a1b2…c3d4");
  // `task`, `unlinked` and `leftOut` are set when a push is split by task links, so a record that
  // passes through whole doesn't have them.
  t.output_fields = {
      output_field("repo", FieldKind::Text, "The repository", "acme/web"),
      output_field("branch", FieldKind::Text, "The branch pushed to", "main"),
      pushes,
      output_field("pushCount", FieldKind::Number, "How many pushes", "2"),
      output_field("pushers", FieldKind::List, "Who pushed", "zir, bo"),
      output_field("forced", FieldKind::YesNo, "A push rewrote history", "false"),
      commits,
      output_field("commitCount", FieldKind::Number, "How many commits", "5"),
      files,
      output_field("compareUrl", FieldKind::Link, "GitHub's page comparing before and after", compare),
      output_field("compareError", FieldKind::Text, "Why GitHub couldn't compare them", "This push started the branch…", true),
      output_field("link", FieldKind::Link, "Opens the pushes on GitHub", compare),
      output_field("more", FieldKind::Object, "Pushes left for the next check, if any", "text: 3 more pushes", true),
      output_field("firstCheck", FieldKind::YesNo, "The trigger's first check", "false"),
      output_field("commitWords", FieldKind::Text, "The commit count in words", "5 commits"),
      output_field("title", FieldKind::Text, "One line about the pushes", "5 commits to acme/web main by zir"),
      output_field("text", FieldKind::LongText, "The pushes as text (commit messages, files)", "Fix the login form (zir)…"),
      output_field("task", FieldKind::Object, "The task its commits link to: tool, id, link", "tool: asana, id: 1208…", true),
      output_field("unlinked", FieldKind::YesNo, "Its commits link no task", "false", true),
      output_field("leftOut", FieldKind::Number, "Commits left out that link no task", "2", true),
      output_field("service", FieldKind::Text, "Where it came from", "github")};
  t.run_fn = run_push_trigger;
  t.check_fn = check_repo_setting;
  t.transform_fn = task_link_settings;
  t.how_it_works_fn = push_trigger_explanation;
  // The interval between checks is read from the step's own settings.
  t.check_schedule = registry::CheckSchedule{
      [](const Json& s) { return registry::read_every_minutes_of("github", s); }, true, false, {}};
  return t;
}

}  // namespace talvick::pipelines::nodes::github
