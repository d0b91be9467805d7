// Page reading with the CSS-selector matcher, as the page-change trigger reads what a site sends:
// the input is a selector setting, a NUL byte and the page (the page alone, read for its body,
// when there is no NUL byte). Checks besides no crash: the selector setting's check and the
// matcher's reader agree; every element the selector picks matches it, once each; and the page's
// text is valid UTF-8.
#include <gumbo.h>

#include <set>

#include "core/text.h"
#include "pipelines/web/css.h"
#include "pipelines/web/page.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace web = talvick::pipelines::web;

// Long enough for nesting past the page reader's depth cut.
constexpr std::size_t kLongestInput = 65536;

std::optional<std::string> check(std::string_view input) {
  std::string_view selector, html = input;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    selector = input.substr(0, nul);
    html = input.substr(nul + 1);
  }
  auto text = web::page_text(html, selector);
  if (text && !talvick::core::is_valid_utf8(*text)) return "page text that isn't UTF-8";
  if (!text && text.error().message.empty()) return "a refusal without a sentence";

  const std::string trimmed(talvick::core::trim(selector));
  if (trimmed.empty()) return std::nullopt;
  auto checked = web::check_css_selector(selector);
  auto parsed = web::CssSelector::parse(trimmed);
  if (checked.has_value() != parsed.has_value()) return "the setting's check and the reader disagree";
  if (!parsed) return std::nullopt;
  const std::string valid = talvick::core::valid_utf8(html);
  GumboOutput* output = gumbo_parse(valid.c_str());
  std::optional<std::string> failed;
  std::set<const GumboNode*> seen;
  for (const GumboNode* e : parsed->select(output->document)) {
    if (!parsed->matches(e)) failed = "an element picked that doesn't match";
    else if (!seen.insert(e).second) failed = "an element picked twice";
    if (failed) break;
    (void)web::element_name(e);
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return failed;
}

// The cases of the page reader's data file: "selector: …", a NUL byte and the page.
std::vector<std::string> cases(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> page;
  std::string selector;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("=== ")) {
      page = std::string();
      selector.clear();
    } else if (page && line.starts_with("--- ")) {
      out.push_back(selector + '\0' + *page);
      page.reset();
    } else if (page && page->empty() && line.starts_with("selector:")) {
      selector = std::string(line.substr(9));
    } else if (page) {
      *page += line;
      *page += '\n';
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"html", check,
       {std::string(1, '\0'), "<div>", "</div>", "<p class=\"a b\">", "<b>", "<table><tr><td>",
        "<template>", "<svg>", "<math>", "<script>", "<!--", "-->", "&nbsp;", "&#x0;", "<br>",
        "div", "p", " ", " > ", " + ", " ~ ", ",", "*", "#main", ".a", "[href]", "[data-x~=two]",
        "[href^=\"https://\" i]", ":first-child", ":last-child", ":nth-child(2n+1)",
        ":nth-child(-n+3)", ":not(", ")", "\\", "\"", "'"},
       cases,
       kLongestInput});
}
