// CSS selectors over gumbo's HTML tree: type and "*", #id, .class, attribute tests, the four
// combinators, selector lists, :first-child, :last-child, :nth-child() and :not().
#pragma once

#include <gumbo.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvick::pipelines::web {

struct SelectorList;
class Matcher;

// A parsed selector list; cheap to copy.
class CssSelector {
 public:
  // None when the text isn't a selector list this matcher reads.
  [[nodiscard]] static std::optional<CssSelector> parse(std::string_view text);

  [[nodiscard]] bool matches(const GumboNode* element) const;
  // Every element under the root (the root excluded) that matches, in document order.
  [[nodiscard]] std::vector<const GumboNode*> select(const GumboNode* root) const;

 private:
  bool matches_with(Matcher& matcher, const GumboNode* element) const;
  std::shared_ptr<const SelectorList> list_;
};

// An element's local name in lower case ("div", or the written name of an unknown element).
[[nodiscard]] std::string element_name(const GumboNode* element);

// The settings check of a CSS-selector setting: the parsed selector, or the sentence for the user.
[[nodiscard]] core::Result<CssSelector> check_css_selector(std::string_view text);

}  // namespace talvick::pipelines::web
