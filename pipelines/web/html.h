// The one way this program parses HTML: gumbo with its error list off, the input cut at a size
// and at a nesting depth, and every allocation of the parse counted against a memory budget. A
// hostile page costs bounded memory and time; gumbo on its own keeps every parse error with a
// copy of the open elements (memory with the square of the nesting) and walks the open elements
// at most tags (time with the square of the nesting).
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvick::pipelines::web {

// Bytes of HTML read at most (the size cap of the web fetch); the rest is left out.
inline constexpr std::size_t kMostHtmlBytes = 5'242'880;
// Open elements at most; the document is read up to the tag that would open one more.
inline constexpr std::size_t kMostHtmlDepth = 400;
// Bytes the parse tree may take (an ordinary page's tree takes 10 to 20 times its markup, so most
// pages up to the size cap fit); a document that needs more isn't read.
inline constexpr std::size_t kMostHtmlTreeBytes = 80u << 20;

// Processor time one parse may take (the bounds above keep it far lower; this one holds should
// a page slip past the depth reading).
inline constexpr std::uint64_t kMostHtmlParseCpuMs = 5'000;

enum class HtmlFragment { No, Body };

struct HtmlLimits {
  std::size_t depth = kMostHtmlDepth;
  std::size_t tree_bytes = kMostHtmlTreeBytes;
  std::uint64_t cpu_ms = kMostHtmlParseCpuMs;
};

struct HtmlArena;

// A parsed document; its tree lives as long as the object.
class HtmlDocument {
 public:
  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;
  ~HtmlDocument();

  [[nodiscard]] const GumboNode* document() const { return output_->document; }
  [[nodiscard]] const GumboNode* root() const { return output_->root; }

 private:
  friend std::optional<HtmlDocument> parse_html(std::string_view, HtmlFragment, const HtmlLimits&);
  HtmlDocument() = default;
  std::unique_ptr<std::string> text_;  // gumbo's tree points into it
  std::unique_ptr<HtmlArena> arena_;
  GumboOutput* output_ = nullptr;
};

// None when the tree would pass its memory budget or the parse its time.
[[nodiscard]] std::optional<HtmlDocument> parse_html(std::string_view html,
                                                     HtmlFragment fragment = HtmlFragment::No,
                                                     const HtmlLimits& limits = {});

// How many leading bytes of `html` open at most `most_depth` elements at once, by a quick reading
// of its tags that follows the parser's implied end tags closely enough (a cut falls before a
// tag).
[[nodiscard]] std::size_t html_depth_bounded_length(std::string_view html, std::size_t most_depth);

}  // namespace talvick::pipelines::web
