// The readers of GitHub input: repository references users paste, issue numbers, Link headers,
// branch names and activity entries, and the issue, release and compare objects of GitHub's
// answers. Checks besides no crash: a read repository reads again as itself, a branch path never
// holds "..", "?" or "#", a next link comes out of the header's text, and a code-changes text
// keeps within its budget.
#include <algorithm>

#include "core/json.h"
#include "pipelines/nodes/github/github.h"
#include "pipelines/nodes/github/items.h"
#include "pipelines/nodes/github/push_parts.h"
#include "pipelines/nodes/github/pushes.h"
#include "pipelines/trackers/github_refs.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace core = talvick::core;
namespace github = talvick::pipelines::nodes::github;
namespace trackers = talvick::pipelines::trackers;

std::size_t chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::optional<std::string> check(std::string_view input) {
  if (auto repo = trackers::parse_github_repo(input)) {
    auto again = trackers::parse_github_repo(*repo);
    if (!again || *again != *repo) return "a repository that doesn't read as itself";
  }
  (void)github::issue_number_from_settings_or_input(core::Json{{"number", std::string(input)}}, nullptr);
  if (auto path = github::branch_path(input))
    if (path->find("..") != std::string::npos || path->find_first_of("?#") != std::string::npos)
      return "a branch path with .., ? or #";
  if (auto next = github::next_page_link(input); next && input.find(*next) == std::string_view::npos)
    return "a next link that isn't in the header";
  (void)github::bare_issue_keys(input, {"ABC", "ENG"});
  (void)github::is_lock_or_generated(input);
  (void)github::split_label_names(input);

  core::JsonReadOptions options;
  if (auto json = core::parse_json<core::Json>(input, options)) {
    (void)github::issue_to_item(*json, "acme/web");
    for (auto kind : {github::GitHubItemKind::Issue, github::GitHubItemKind::Release}) {
      (void)github::github_item_record(kind, *json, "acme/web");
      (void)github::github_item_listed(kind, *json);
    }
    (void)github::github_item_passes_settings(*json, *json);
    (void)github::check_repo_setting(*json);
    (void)github::read_push_settings(*json);
    (void)github::push_wanted(*json, *json, "main");
    (void)github::push_from_activity(*json);
    (void)github::push_title(*json);
    (void)github::push_text(*json);
    if (json->is_array()) {
      std::vector<core::Json> files(json->begin(), json->end());
      (void)github::summarize_files(files);
      const std::string text = github::code_changes_text(files);
      const auto note = text.rfind("(Left out: ");
      if (chars(text.substr(0, note == std::string::npos ? text.size() : note)) > 12'000)
        return "code changes past their budget";
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"github_refs", check,
       {"acme/web", "https://github.com/", "github.com/", ".git", "/issues/128", "refs/heads/", "..", "#", "+",
        "<https://api.github.com/x>; rel=\"next\"", ", ", ";", "ABC-1", "ENG-12", "yarn.lock", "/dist/",
        "\"filename\":", "\"patch\":", "\"status\":\"added\"", "\"activity_type\":\"push\"", "[bot]", "\xc2\xa0"},
       nullptr,
       4096});
}
