/*
 * Finds which Notion page a step should act on, and picks out the link that names a given page.
 * The step's own setting comes first, rendered as a template from the input; the input item counts
 * only when that text is blank. Both routes end in trackers::notion_id_from_text, so callers get a
 * page id in the form it returns or an error that isn't retried.
 */
#include "pipelines/nodes/notion/pages.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"
#include "pipelines/trackers/notion_ids.h"

namespace talvick::pipelines::nodes::notion {

namespace {

constexpr std::string_view kNoPage =
    "There's no Notion page here. Paste its address in the settings, or connect this after a "
    "Notion step.";

// A missing setting and one that isn't text both read as blank, which lets the input item decide
// the page.
std::string setting_text(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(std::string(key));
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_notion_item(const Json& input, LinkedItems linked) {
  if (!input.is_object()) return false;
  if (auto s = input.find("service"); s != input.end() && s->is_string() && *s == "notion") return true;
  if (linked != LinkedItems::ServiceOrNotionLink) return false;
  auto link = input.find("link");
  if (link == input.end() || !link->is_string()) return false;
  // The slash closes the host name, so a longer host that merely begins with the same text doesn't
  // match.
  const std::string prefix = core::endpoints()->notion_web + "/";
  const std::string& text = link->get_ref<const std::string&>();
  return text.size() > prefix.size() - 1 && text.starts_with(prefix);
}

// Empty text passes this test, so the caller rules that out first. Length and layout are left to
// notion_id_from_text.
bool only_id_characters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::expected<std::string, registry::StepError> notion_page_from_input(const Json& settings,
                                                                       std::string_view key,
                                                                       const Json& input,
                                                                       LinkedItems linked) {
  const std::string rendered = store::render_template(setting_text(settings, key), input);
  const std::string_view trimmed = core::trim(rendered);
  // Text that can't be read as an id is an error even when the input holds a good page, so a
  // mistyped address never makes the step act on another page.
  if (!trimmed.empty()) {
    if (auto id = trackers::notion_id_from_text(trimmed)) return *id;
    std::string cut = core::truncate_chars(trimmed, 80);
    if (cut.size() < trimmed.size()) cut += "…";
    return std::unexpected(
        registry::not_retryable(fmt::format("“{}” isn't a Notion page address or id.", cut)));
  }
  if (is_notion_item(input, linked)) {
    const Json* id = store::lookup_path(input, "id");
    if (id && id->is_string()) {
      const std::string_view text = core::trim(id->get_ref<const std::string&>());
      // notion_id_from_text also finds ids inside whole addresses, so the characters are checked
      // first: an id followed by ?filter=1 fails on the question mark.
      if (!text.empty() && only_id_characters(text))
        if (auto read = trackers::notion_id_from_text(text)) return *read;
    }
  }
  return std::unexpected(registry::not_retryable(std::string(kNoPage)));
}

std::vector<std::string> notion_web_hosts() {
  std::string host = "www.notion.so";
  if (auto url = core::parse_url(core::endpoints()->notion_web)) host = url->host_name();
  std::string bare = host.starts_with("www.") ? host.substr(4) : host;
  return {bare, "www." + bare};
}

std::optional<std::string> notion_link_for_id(std::string_view page_id,
                                              const std::vector<std::string>& refs) {
  const std::vector<std::string> hosts = notion_web_hosts();
  // The views point into hosts, which must stay alive and unchanged through the loop.
  const std::vector<std::string_view> views(hosts.begin(), hosts.end());
  for (const auto& ref : refs) {
    if (!registry::https_link_on_hosts(ref, views)) continue;
    auto id = trackers::notion_id_from_text(ref);
    // Case is ignored but hyphens are not: a page_id of 32 digits doesn't match the same id
    // written with hyphens in 36 characters.
    if (id && id->size() == page_id.size() && core::iequals_ascii(*id, page_id)) return ref;
  }
  return std::nullopt;
}

}  // namespace talvick::pipelines::nodes::notion
