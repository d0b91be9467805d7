#include "pipelines/nodes/github/pushes.h"

#include <fmt/format.h>

#include "core/local_time.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/github/github.h"
#include "pipelines/nodes/github/items.h"

namespace talvick::pipelines::nodes::github {
namespace {

constexpr std::string_view kNoCommit = "0000000000000000000000000000000000000000";
constexpr std::size_t kMostCommits = 100;
constexpr std::size_t kMostMessageChars = 1000;

std::optional<std::uint64_t> whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

engine::ApiError own_failure(std::string message) { return engine::ApiError::plain(std::move(message), 400); }

// The parts one after another, written into one string of their whole size (a check makes a few
// such texts for each of up to 100 pushes).
std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out += p;
  return out;
}

// "{base}...{head}" for the compare path; shas must be full commit ids, a base may also be a
// branch name (the default branch), entered one encoded segment at a time.
std::expected<std::string, engine::ApiError> compare_path(const std::string& repo, std::string_view base,
                                                          std::string_view head, bool base_is_branch) {
  std::optional<std::string> left = base_is_branch ? branch_path(base) : std::optional<std::string>(base);
  if (!left || (!base_is_branch && !is_commit_sha(base)) || !is_commit_sha(head))
    return std::unexpected(own_failure("GitHub gave a commit Talvick can't compare."));
  return joined({github_api_base(), "/repos/", repo, "/compare/", *left, "...", head});
}

bool bot_name(std::string_view name) { return name.ends_with("[bot]"); }

// Built member by member, in the order the object keeps them, and moved out of the compare's
// facts: a check describes up to 100 pushes. `commit_page` is the repository's web address of a
// commit, up to its sha.
Json commit_record(CompareCommit& commit, const std::string& commit_page) {
  std::string_view trimmed = core::trim_white_space(commit.message);
  std::string message = core::truncate_chars(trimmed, kMostMessageChars);
  if (message.size() < trimmed.size()) message += "…";
  Json out = Json::object();
  auto& o = out.get_ref<Json::object_t&>();
  const auto put = [&](const char* name, auto&& value) {
    o.emplace_hint(o.end(), name, std::forward<decltype(value)>(value));
  };
  put("at", commit.date.text ? Json(std::move(*commit.date.text)) : std::move(commit.date.other));
  put("author", commit.login ? std::move(*commit.login) : std::move(commit.name));
  put("message", std::move(message));
  std::string short_sha = commit.sha.substr(0, 7);
  Json url = commit.url ? Json(std::move(*commit.url)) : Json(commit_page + commit.sha);
  put("sha", std::move(commit.sha));
  put("short", std::move(short_sha));
  put("url", std::move(url));
  return out;
}

// The members a batch's compare (or commit listing) gives its record: the commits it keeps, in
// order, and how many there were before the newest 100 were taken.
struct CommitRecords {
  Json list = Json::array();
  std::size_t count = 0;
};
CommitRecords commit_records(std::vector<CompareCommit>& commits, const PushSettings& settings,
                             const std::string& commit_page) {
  CommitRecords out;
  auto& list = out.list.get_ref<Json::array_t&>();
  list.reserve(commits.size());
  for (CompareCommit& c : commits) {
    if (settings.skip_merge_commits && c.merge) continue;
    if (settings.skip_bots && (bot_name(c.login.value_or(std::string())) || bot_name(c.name))) continue;
    list.push_back(commit_record(c, commit_page));
  }
  out.count = list.size();
  if (list.size() > kMostCommits) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMostCommits));
  return out;
}

// A compare's facts from its answer: read from the text when it came as text (one that isn't
// JSON has nothing in it, as a tree that is no object has nothing).
CompareAnswer compare_facts(const engine::ApiResponse& answer) {
  return answer.text ? scan_compare_answer(*answer.text).value_or(CompareAnswer{}) : compare_answer(answer.body);
}

std::string count_words(std::uint64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? joined({"1 ", one}) : joined({std::to_string(n), " ", many});
}

std::string title_of(std::uint64_t pushes, std::string_view branch, std::string_view repo, std::uint64_t commits) {
  return joined({count_words(pushes, "push", "pushes"), " to ", branch, " in ", repo, ": ", std::to_string(commits),
                 commits == 1 ? " commit" : " commits"});
}

// One line per commit and the note of what more there is, written straight into the text.
std::string commit_lines(const Json& commits, const Json& more_note) {
  std::string text;
  bool first = true;
  const auto next_line = [&] {
    if (!first) text += '\n';
    first = false;
  };
  if (commits.is_array())
    for (const Json& c : commits) {
      std::string_view message = text_view(c, "message");
      message = message.substr(0, message.find('\n'));
      if (message.ends_with('\r')) message.remove_suffix(1);
      next_line();
      text += "- ";
      text += message;
      text += " (";
      text += text_view(c, "author");
      text += ')';
    }
  if (const Json& more = member_of(more_note, "text"); more.is_string()) {
    next_line();
    text += more.get_ref<const std::string&>();
  }
  return text;
}

}  // namespace

engine::ApiRequest activity_request(const std::string& repo, std::string_view branch_setting, std::string_view watched,
                                    std::string_view page_size) {
  engine::ApiRequest r;
  r.path = github_api_base() + "/repos/" + repo + "/activity";
  r.query = {{"direction", "desc"}, {"per_page", std::string(page_size)}};
  if (branch_setting.find_first_of("*?") == std::string_view::npos)
    r.query.emplace_back("ref", "refs/heads/" + std::string(watched));
  return r;
}

std::optional<std::string> next_page_link(std::string_view header) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view piece = header.substr(0, comma);
    for (std::size_t semi = piece.find(';'); semi != std::string_view::npos; semi = piece.find(';', semi + 1)) {
      if (piece.substr(semi + 1).find("rel=\"next\"") == std::string_view::npos) continue;
      std::string_view link = core::trim_white_space(piece.substr(0, semi));
      while (link.starts_with('<')) link.remove_prefix(1);
      while (link.ends_with('>')) link.remove_suffix(1);
      return std::string(link);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

std::expected<ActivityRead, engine::ApiError> read_activity(engine::PipelineHost& host, const std::string& account,
                                                            engine::ApiRequest first, const ActivityLimits& limits) {
  ActivityRead read;
  engine::ApiRequest request = std::move(first);
  request.answer_as_text = true;
  const std::string api = github_api_base() + "/";
  for (std::size_t page = 1;; ++page) {
    auto answer = host.account_call(account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (page == 1) {
      read.etag = answer_header(*answer, "etag");
      if (auto interval = answer_header(*answer, "x-poll-interval")) read.poll_seconds = unsigned_decimal(*interval);
    }
    // The page is read from its text in one pass, each entry's few members straight into the
    // listing, never the whole tree (a check reads ten pages). A text that isn't JSON reads as a
    // page with no entries, as a tree that is no list does.
    const std::size_t from = read.entries.size();
    if (answer->text) {
      if (!scan_activity_page(*answer->text, read.entries)) read.entries.resize(from);
    } else {
      std::vector<ActivityEntry> entries = activity_entries(answer->body);
      read.entries.insert(read.entries.end(), std::make_move_iterator(entries.begin()),
                          std::make_move_iterator(entries.end()));
    }
    // The later pages go where the first one's size says they will fit, up to ten of GitHub's
    // longest pages (a listing longer than that grows as usual).
    if (page == 1) read.entries.reserve(std::min<std::size_t>(read.entries.size() * limits.pages, 1000));
    for (std::size_t i = from; i < read.entries.size(); ++i) {
      const ActivityEntry& entry = read.entries[i];
      if (limits.last_id) {
        if (!entry.id || *entry.id <= *limits.last_id) {
          read.entries.resize(i);
          read.caught_up = true;
          return read;
        }
      }
      if (limits.window_start_ms)
        if (auto at = core::parse_timestamp_ms(entry.timestamp.text_view()); at && *at < *limits.window_start_ms) {
          read.entries.resize(i);
          read.stopped_early = true;
          read.stop_ms = *limits.window_start_ms;
          return read;
        }
    }
    const auto link = answer_header(*answer, "link");
    const auto next = link ? next_page_link(*link) : std::nullopt;
    if (!next) {
      read.caught_up = !limits.last_id || *limits.last_id == 0;
      return read;
    }
    if (page >= limits.pages) {
      const auto at = read.entries.empty() ? std::nullopt
                                           : core::parse_timestamp_ms(read.entries.back().timestamp.text_view());
      if (at) {
        read.stopped_early = true;
        read.stop_ms = *at;
      }
      return read;
    }
    // The token goes only to GitHub's own API address.
    if (!next->starts_with(api))
      return std::unexpected(own_failure("GitHub's next page of activity isn't on GitHub's API address, so Talvick "
                                         "didn't follow it."));
    request = engine::ApiRequest{};
    request.path = *next;
    request.answer_as_text = true;
  }
}

std::expected<Json, engine::ApiError> describe_pushes(engine::PipelineHost& host, const std::string& account,
                                                      const PushSettings& settings, const std::string& branch,
                                                      std::vector<Json> pushes, const Json& more, bool first_check) {
  const std::string& repo = settings.repo;
  const Json& first_before = pushes.empty() ? Json() : member_of(pushes.front(), "before");
  const std::string before = first_before.is_string() ? first_before.get<std::string>() : std::string(kNoCommit);
  const std::string after = pushes.empty() ? std::string() : text_of(pushes.back(), "after");
  const std::string web = github_web_base() + "/" + repo;
  Json pushers = Json::array();
  bool forced = false;
  for (const Json& p : pushes) {
    const Json& who = member_of(p, "pusher");
    if (who.is_string() && std::find(pushers.begin(), pushers.end(), who) == pushers.end()) pushers.push_back(who);
    forced = forced || member_of(p, "forced") == Json(true);
  }
  const auto compare = [&](const std::string& base, bool base_is_branch) -> engine::ApiResult {
    auto path = compare_path(repo, base, after, base_is_branch);
    if (!path) return std::unexpected(std::move(path.error()));
    engine::ApiRequest r;
    r.path = std::move(*path);
    // The answer is read from its text in one pass (the commits' and files' few members).
    r.answer_as_text = true;
    return host.account_call(account, std::move(r));
  };
  const auto not_comparable = [&](const engine::ApiError& e) {
    return e.status == 404 || e.status == 422 || settings.tolerate_compare_failures;
  };
  // What the compare gave (its facts, or why there are none) and the page the record links to,
  // all found before the record is written.
  std::optional<CompareAnswer> facts;
  std::optional<std::string> compare_error;
  std::string link = joined({web, "/compare/", before, "...", after});
  bool may_be_replaced = true;
  if (before != kNoCommit) {
    auto answer = compare(before, false);
    if (answer)
      facts = compare_facts(*answer);
    else if (not_comparable(answer.error()))
      compare_error = fmt::format(
          "GitHub couldn't compare these pushes ({}). The compare page may still show them.", answer.error().message);
    else
      return std::unexpected(std::move(answer.error()));
  } else {
    if (auto main = repo_default_branch(host, account, repo); main && *main != branch) {
      auto answer = compare(*main, true);
      if (answer) {
        facts = compare_facts(*answer);
        may_be_replaced = false;
        link = joined({web, "/compare/", *main, "...", after});
      } else if (!not_comparable(answer.error())) {
        return std::unexpected(std::move(answer.error()));
      }
    }
    if (!facts) {
      if (!is_commit_sha(after)) return std::unexpected(own_failure("GitHub gave a commit Talvick can't compare."));
      engine::ApiRequest r;
      r.path = github_api_base() + "/repos/" + repo + "/commits";
      r.query = {{"sha", after}, {"per_page", "100"}};
      auto listed = host.account_call(account, std::move(r));
      if (!listed) return std::unexpected(std::move(listed.error()));
      facts.emplace();
      if (const Json& commits = listed->body; commits.is_array()) {
        facts->commits.reserve(commits.size());
        for (auto c = commits.rbegin(); c != commits.rend(); ++c) facts->commits.push_back(compare_commit(*c));
      }
      may_be_replaced = false;
      compare_error =
          "This push started the branch, so there's nothing to compare it with: its commits are listed, its files "
          "aren't.";
      link = web + "/commits/" + after;
    }
  }
  CommitRecords commits;
  if (facts) commits = commit_records(facts->commits, settings, web + "/commit/");
  const std::uint64_t push_count = pushes.size();
  std::string title = title_of(push_count, branch, repo, commits.count);
  std::string text = commit_lines(commits.list, more);
  // Built member by member, in the order the object keeps them (each placed at the end, with no
  // search): an initializer list wraps every member in a list of its own first.
  Json record = Json::object();
  auto& members = record.get_ref<Json::object_t&>();
  const auto put = [&](const char* name, auto&& value) {
    members.emplace_hint(members.end(), name, std::forward<decltype(value)>(value));
  };
  put("branch", branch);
  // A batch GitHub couldn't compare counts its commits as the whole number 0 it started with.
  if (facts) put("commitCount", commits.count);
  else put("commitCount", 0);
  put("commitWords", count_words(commits.count, "commit", "commits"));
  put("commits", std::move(commits.list));
  if (compare_error) put("compareError", std::move(*compare_error));
  put("compareUrl", link);
  if (facts && settings.include_code) put("diff", code_changes_text(facts->files));
  put("files", facts ? summarize_files(facts->files) : summarize_files(std::vector<CompareFile>{}));
  put("firstCheck", first_check);
  put("forced", forced);
  put("link", std::move(link));
  put("more", more);
  put("pushCount", push_count);
  put("pushers", std::move(pushers));
  put("pushes", std::move(pushes));
  if (facts && facts->diverged && may_be_replaced) put("replaced", std::move(facts->behind_by));
  put("repo", repo);
  put("service", "github");
  put("text", std::move(text));
  put("title", std::move(title));
  return record;
}

std::string push_title(const Json& record) {
  return title_of(whole(member_of(record, "pushCount")).value_or(0), text_view(record, "branch"),
                  text_view(record, "repo"), whole(member_of(record, "commitCount")).value_or(0));
}

std::string push_text(const Json& record) {
  return commit_lines(member_of(record, "commits"), member_of(record, "more"));
}

}  // namespace talvick::pipelines::nodes::github
