// The readers of Jira and Linear input: issue keys and links that users paste, comment text
// turned into an Atlassian document, and the issue, status and error objects of the services'
// answers. Checks besides no crash: a read key is an issue key in upper case, a Jira site is on
// Atlassian's cloud domain, a Linear workspace has no "/", every text node of a document holds a
// character, and answers of any shape give items and errors without failing.
#include <algorithm>

#include "core/json.h"
#include "pipelines/nodes/jira/adf.h"
#include "pipelines/nodes/jira/followup.h"
#include "pipelines/nodes/jira/jira.h"
#include "pipelines/nodes/linear/followup.h"
#include "pipelines/nodes/linear/linear.h"
#include "pipelines/trackers/readers.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace core = talvick::core;
namespace trackers = talvick::pipelines::trackers;
namespace jira = talvick::pipelines::nodes::jira;
namespace linear = talvick::pipelines::nodes::linear;

bool is_key(const std::string& key) {
  auto again = trackers::parse_issue_key(key);
  return again && *again == key &&
         std::none_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool text_nodes_hold_text(const jira::Adf& node) {
  if (node.is_object() && node.value("type", "") == "text" &&
      (!node.contains("text") || !node["text"].is_string() || node["text"].get<std::string>().empty()))
    return false;
  if (node.is_object() && node.contains("content"))
    for (const auto& child : node["content"])
      if (!text_nodes_hold_text(child)) return false;
  return true;
}

std::optional<std::string> check(std::string_view input) {
  if (auto key = trackers::parse_issue_key(input)) {
    if (!is_key(*key) || key->size() != input.size()) return "a key that isn't the whole text in upper case";
  }
  if (auto ref = trackers::read_linear_issue_ref(input)) {
    if (!is_key(ref->key)) return "a Linear reference without a key";
    if (ref->workspace && (ref->workspace->empty() || ref->workspace->find('/') != std::string::npos))
      return "a Linear workspace that is empty or holds /";
  }
  if (auto ref = trackers::parse_jira_issue_ref(input)) {
    if (!is_key(ref->key)) return "a Jira reference without a key";
    if (ref->site && !ref->site->ends_with(".atlassian.net")) return "a Jira site off Atlassian's domain";
  }
  const jira::Adf document = jira::markdown_to_adf(input);
  if (document.value("type", "") != "doc" || !text_nodes_hold_text(document)) return "a document with an empty text node";
  (void)jira::parse_jira_time(input);
  (void)jira::is_cancelled_status(input);

  core::JsonReadOptions options;
  if (auto json = core::parse_json<core::Json>(input, options)) {
    (void)jira::read_jira_status(*json);
    (void)jira::project_statuses_from_answer(*json);
    (void)jira::transition_to_from_answer(*json, "3");
    (void)jira::jira_issue_to_item(*json, std::string("acme.atlassian.net"), false);
    (void)jira::jira_scope_jql(*json);
    const auto error = linear::linear_error_from_answer(200, *json);
    if (error.message.empty() && error.status != 404) return "a Linear error without a sentence";
    (void)linear::read_linear_issue_node(*json);
    (void)linear::read_linear_comment(*json);
    (void)linear::linear_scope_filter(*json);
    if (json->is_array()) {
      std::vector<core::Json> nodes(json->begin(), json->end());
      (void)linear::ordered_states(std::move(nodes));
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"issue_refs", check,
       {"ENG-1", "abc-12", "https://linear.app/acme/issue/ENG-7/x", "linear.app/", "/issue/",
        "https://acme.atlassian.net/browse/ABC-1", "?selectedIssue=", "/issues/", ".atlassian.net", "- ",
        "* ", "\xe2\x80\xa2 ", "[a](https://e.com)", "`code`", "http://", "https://", "\r\n", "\n\n",
        "{\"errors\":[{\"message\":\"Entity not found\",\"extensions\":{\"code\":\"", "\"statusCategory\":{\"id\":",
        "\"fields\":{\"status\":", "+0200", "\xc2\xa0", " "},
       nullptr,
       4096});
}
