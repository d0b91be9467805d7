/*
 * Reads Linear and Jira issue references from pasted text, and picks the Linear issue a step
 * should act on. Both readers try a bare key first and then a link, whose host must fit the
 * configured endpoints. linear_issue_from_input goes through its sources in order: the input's
 * task, the rendered setting, the input's own issue and last the item's link. A key always passes
 * through parse_issue_key, so it comes out checked and in capitals.
 */
#include "pipelines/trackers/readers.h"

#include <fmt/format.h>

#include <vector>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/store/template.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::trackers {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The address as a browser reads it, with https put in front when no scheme is written.
std::optional<core::Url> link_of(std::string_view text) {
  // Only "://" counts as a written scheme, so "linear.app/acme/issue/ENG-123" is read as an https
  // address.
  if (text.find("://") != std::string_view::npos) return core::parse_url(text);
  return core::parse_url("https://" + std::string(text));
}

// "/acme/issue/ENG-123" gives "acme", "issue" and "ENG-123". Empty parts are kept, so a trailing
// "/" adds one and positions stay true to the path. The views point into the caller's path and
// must not outlive it.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path[0] != '/') return parts;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string host_of(std::string_view address, std::string_view fallback) {
  auto url = core::parse_url(address);
  return url ? url->host_name() : std::string(fallback);
}

// A missing key, a value that isn't text and settings that aren't an object all read as empty,
// which the caller treats as nothing entered.
std::string setting_text(const core::Json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(std::string(key));
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The input's own issue key when the item came from this service's trigger.
std::optional<std::string> own_issue_key(const core::Json& input, std::string_view service) {
  if (!input.is_object()) return std::nullopt;
  auto svc = input.find("service");
  // Linear and Jira keys have the same shape, so without this check another service's key could be
  // taken for this one's.
  if (svc == input.end() || !svc->is_string() || svc->get_ref<const std::string&>() != service)
    return std::nullopt;
  auto issue = input.find("issue");
  if (issue == input.end() || !issue->is_object()) return std::nullopt;
  auto key = issue->find("key");
  if (key == issue->end() || !key->is_string()) return std::nullopt;
  return parse_issue_key(key->get_ref<const std::string&>());
}

std::optional<std::string> task_link(const core::Json& input) {
  auto task = input.find("task");
  if (task == input.end() || !task->is_object()) return std::nullopt;
  auto link = task->find("link");
  if (link == task->end() || !link->is_string()) return std::nullopt;
  return link->get<std::string>();
}

}  // namespace

// Accepts a letter, then letters, digits or "_", a "-" and a number: "eng-123" gives "ENG-123".
// "ENG-0123" is refused for its leading zero and "ENG-1-2" because everything after the first "-"
// must be digits.
std::optional<std::string> parse_issue_key(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 255) return std::nullopt;
  if (!ascii_letter(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < dash; ++i)
    if (!(ascii_letter(text[i]) || ascii_digit(text[i]) || text[i] == '_')) return std::nullopt;
  const std::string_view number = text.substr(dash + 1);
  // Eighteen digits always fit a signed 64-bit number.
  if (number.empty() || number.size() > 18 || number[0] == '0') return std::nullopt;
  for (char c : number)
    if (!ascii_digit(c)) return std::nullopt;
  std::string key(text);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

std::optional<LinearIssueRef> read_linear_issue_ref(std::string_view text) {
  text = core::trim_white_space(text);
  if (auto key = parse_issue_key(text)) return LinearIssueRef{std::move(*key), std::nullopt};
  auto url = link_of(text);
  // A link with a port or a user name is refused even when its host matches.
  if (!url || url->scheme != "https" || !url->host || url->port || !url->username.empty())
    return std::nullopt;
  if (*url->host != host_of(core::endpoints()->linear_web, "linear.app")) return std::nullopt;
  const auto parts = split_path(url->path);
  // The workspace, "issue" and the key must be the first three parts; whatever follows, such as a
  // title slug, is ignored.
  if (parts.size() < 3 || parts[0].empty() || parts[1] != "issue") return std::nullopt;
  auto key = parse_issue_key(parts[2]);
  if (!key) return std::nullopt;
  return LinearIssueRef{std::move(*key), ascii_lower(parts[0])};
}

std::string quoted_paste(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  std::string cut = core::truncate_chars(trimmed, 80);
  // Both sizes are in bytes, so the ellipsis appears only when something was really cut off.
  if (cut.size() < trimmed.size()) cut += "…";
  return cut;
}

std::expected<LinearIssueRef, registry::StepError> linear_issue_from_input(
    const core::Json& settings, std::string_view key, const core::Json& input) {
  if (auto id = input_task_for_service(input, "linear")) {
    if (auto link = task_link(input)) {
      auto ref = read_linear_issue_ref(*link);
      // The link is preferred because it also carries the workspace, but only when it names the
      // same issue as the task id; otherwise the id alone is used.
      if (ref && ref->key == *id) return *ref;
    }
    if (auto ref = read_linear_issue_ref(*id)) return *ref;
  }
  const std::string rendered = store::render_template(setting_text(settings, key), input);
  const std::string_view text = core::trim_white_space(rendered);
  if (!text.empty()) {
    if (auto ref = read_linear_issue_ref(text)) return *ref;
    // Text that can't be read ends the search here. Falling through would make the step act on the
    // trigger's issue instead of the one the user meant.
    return std::unexpected(registry::not_retryable(fmt::format(
        "“{}” isn't a Linear issue link or ID (such as ENG-123).", quoted_paste(text))));
  }
  if (auto own = own_issue_key(input, "linear")) return LinearIssueRef{std::move(*own), std::nullopt};
  // A follow-up's item ("No update for a while", "Past due", "Done") names its issue by its link.
  if (auto link = input.is_object() ? input.find("link") : input.end(); link != input.end() && link->is_string())
    if (auto ref = read_linear_issue_ref(link->get_ref<const std::string&>()); ref && ref->workspace) return *ref;
  return std::unexpected(registry::not_retryable(
      "There's no Linear issue here. Paste the issue's link or ID (such as ENG-123) in Issue."));
}

std::optional<JiraIssueRef> parse_jira_issue_ref(std::string_view text) {
  text = core::trim_white_space(text);
  if (auto key = parse_issue_key(text)) return JiraIssueRef{std::move(*key), std::nullopt};
  auto url = link_of(text);
  if (!url || (url->scheme != "https" && url->scheme != "http")) return std::nullopt;
  if (!url->host || url->host->empty() || url->port || !url->username.empty()) return std::nullopt;
  const std::string host = ascii_lower(*url->host);
  const std::string suffix = "." + core::endpoints()->jira_cloud_domain;
  // The suffix begins with a dot and the host must be longer than it, so a site name is required
  // in front and a domain that merely ends in the same letters doesn't match.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return std::nullopt;
  std::optional<std::string> key;
  // The selected issue in the query goes before the path. Only the first "selectedIssue" counts,
  // and if it isn't a key the path is tried.
  if (url->query)
    for (const auto& [name, value] : core::form_urldecode(*url->query))
      if (name == "selectedIssue") {
        key = parse_issue_key(value);
        break;
      }
  if (!key) {
    const auto parts = split_path(url->path);
    // The first "browse" or "issues" part with a part after it decides: "/browse/PROJ-7" gives
    // "PROJ-7". The loop stops one short of the end so that the next part exists.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      if (parts[i] == "browse" || parts[i] == "issues") {
        key = parse_issue_key(parts[i + 1]);
        break;
      }
  }
  if (!key) return std::nullopt;
  return JiraIssueRef{std::move(*key), host};
}

// Neither value is escaped, so the caller should pass a plain host and a key that parse_issue_key
// has accepted.
std::string issue_page_link(std::string_view site, std::string_view key) {
  return fmt::format("https://{}/browse/{}", site, key);
}

}  // namespace talvick::pipelines::trackers
