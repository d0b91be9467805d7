#include "pipelines/web/html.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "pipelines/web/css.h"
#include "pipelines/web/page.h"

namespace talvick::pipelines::web {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(HtmlParse, PageTextIsUtf8WhateverItsCharacterReferences) {
  for (const char* page : {"<p>&#x0dddddddddddddd;dd</p>", "<p>&#99999999999;</p>",
                           "<div>&#xD800;&#x110000;x</div>", "---\\\xa3&#x0dddddddddddd;ddd</div>"}) {
    auto text = page_text(page, "");
    ASSERT_TRUE(text) << page;
    EXPECT_TRUE(core::is_valid_utf8(*text)) << page;
  }
}

TEST(HtmlDepth, OrdinaryPagesAreNeverCut) {
  // Elements the parser closes by itself, void elements, foreign "/>" and markup inside text,
  // comments and scripts all leave the depth where it was.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unclosed list items", "<ul>" + repeat("<li><a href='x'>item</a> ", 2000) + "</ul>"},
      {"unclosed paragraphs", repeat("<p>text <b>bold</b> more", 2000)},
      {"unclosed paragraphs holding spans", repeat("<p><span>text", 2000)},
      {"table rows and cells", "<table>" + repeat("<tr><td>a<td>b<th>c", 2000) + "</table>"},
      {"definition lists", "<dl>" + repeat("<dt>term<dd>meaning", 2000) + "</dl>"},
      {"options", "<select>" + repeat("<option>one", 2000) + "</select>"},
      {"void elements", repeat("<br><img src=x><input><hr><meta charset=utf-8><link rel=x>", 2000)},
      {"svg shapes", "<svg>" + repeat("<path d='M0 0'/><circle r=\"1\" />", 2000) + "</svg>"},
      {"closed divs", repeat("<div class=\"a>b\"><span>x</span></div>", 2000)},
      {"nested anchors", repeat("<a href=#>link", 2000)},
      {"headings", repeat("<h2>title<h3>sub", 2000)},
      {"markup in a comment", "<!--" + repeat("<div>", 2000) + "-->"},
      {"markup in a script", "<script>" + repeat("if (a<b) x='<div>';", 2000) + "</script>"},
      {"markup in a textarea", "<textarea>" + repeat("<div>", 2000) + "</TEXTAREA>"},
      {"a tag cut off by the end", "<div>" + repeat("x", 10) + "<div class='"},
  };
  for (const auto& [name, html] : cases) {
    EXPECT_EQ(html_depth_bounded_length(html, kMostHtmlDepth), html.size()) << name;
  }
}

TEST(HtmlDepth, DeepNestingIsCutBeforeTheTagTooDeep) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"divs", "<div>"},
      {"bold", "<b>"},
      {"self-closed divs (the slash means nothing in HTML)", "<div/>"},
      {"spans with attributes", "<span title='a > b'>"},
      // Markup that looks like a comment or raw text but isn't to the parser.
      {"after an empty comment", "<!--><div>"},
      {"after a comment closed with a bang", "<!-- x --!><div>"},
      {"HTML that leaves svg", "<svg><div/>"},
      {"HTML inside svg's foreignObject", "<svg><foreignObject><div/></foreignObject></svg><div>"},
      {"a style element inside svg", "<svg><style><div>"},
      {"a plaintext element inside math", "<math><plaintext><div>"},
  };
  for (const auto& [name, open] : cases) {
    // Each repetition opens one element more; the cut falls at a tag of about the 400th.
    const std::string html = repeat(open, 1000) + "deep";
    const std::size_t cut = html_depth_bounded_length(html, kMostHtmlDepth);
    ASSERT_LT(cut, html.size()) << name;
    EXPECT_EQ(html[cut], '<') << name;
    EXPECT_GE(cut, open.size() * (kMostHtmlDepth - 3)) << name;
    EXPECT_LT(cut, open.size() * (kMostHtmlDepth + 1)) << name;
  }
}

TEST(HtmlParse, DeepPagesReadUpToTheBound) {
  // The text before the cut is read; what lies deeper than the bound is left out.
  const std::string page = "<body><p>Top line</p>" + repeat("<div>", 5000) + "Deep line" +
                           repeat("</div>", 5000) + "<p>Last line</p>";
  auto text = page_text(page, "");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Top line");

  // 200 KB of nested formatting and of nested divs parse at once.
  for (const char* open : {"<b>", "<div>", "<table><tr><td>"}) {
    const std::string deep =
        "<p>Start</p>" + repeat(open, 200'000 / std::string_view(open).size()) + "x";
    auto got = page_text(deep, "");
    ASSERT_TRUE(got) << open;
    EXPECT_EQ(got->substr(0, 5), "Start") << open;
  }
}

TEST(HtmlParse, ATreeOverItsBudgetIsNotRead) {
  // A long flat page of small elements needs more tree than allowed.
  const std::string flat = repeat("<i>a</i>", kMostHtmlBytes / 8);
  EXPECT_FALSE(parse_html(flat));
  auto text = page_text(flat, "");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "The page couldn't be read.");
  // The same parser reads an ordinary page afterwards.
  auto ok = parse_html("<title>Hi</title><p>there");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->root()->v.element.tag, GUMBO_TAG_HTML);
}

TEST(HtmlParse, AParseThatSlipsPastTheDepthReadingStopsInTime) {
  // Without the depth cut, a megabyte of nested divs costs the parser time with the square of
  // its depth; the time limit ends it.
  const std::string deep = repeat("<div>", 200'000);
  EXPECT_FALSE(parse_html(deep, HtmlFragment::No, HtmlLimits{.depth = 1'000'000, .cpu_ms = 200}));
  EXPECT_TRUE(parse_html(deep, HtmlFragment::No, HtmlLimits{.cpu_ms = 200}));
}

TEST(HtmlParse, NulBytesAndBrokenText) {
  std::string nuls(1 << 20, '\0');
  auto text = page_text("<p>before</p>" + nuls + "<p>after</p>", "");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "before\nafter");
  EXPECT_EQ(html_fragment_text("<b>\xff</b> ok"), "\xef\xbf\xbd ok");
}

TEST(CssMatching, LongSelectorsOverDeepTreesCostTheTreeOnce) {
  // A chain of descendant and sibling combinators over a deep tree: each element is matched
  // against each compound once, not once per path.
  const std::string deep =
      repeat("<div class=d>", 390) + "<span>here</span>" + repeat("</div>", 390);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"div div div div div div div div span", "here"},
      {"p div div div div div div span", "error"},
      {"section > .d .d .d .d .d .d .d span", "error"},
      {":not(p div div div div div div) > span", "here"},
  };
  for (const auto& [selector, expect] : cases) {
    auto text = page_text(deep, selector);
    if (expect == "error") {
      EXPECT_FALSE(text) << selector;
    } else {
      ASSERT_TRUE(text) << selector << ": " << text.error().message;
      EXPECT_EQ(*text, expect) << selector;
    }
  }
  // Many siblings: positions and earlier siblings are found without a scan per element.
  const std::string wide = "<ul>" + repeat("<li>x</li>", 50'000) + "<li>last</li></ul>";
  for (const char* selector :
       {"li:last-child", "li:nth-child(50001)", "b ~ li:last-child, li ~ li:last-child"}) {
    auto text = page_text(wide, selector);
    ASSERT_TRUE(text) << selector;
    EXPECT_EQ(*text, "last") << selector;
  }
  auto none = page_text(wide, "b ~ li");
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace talvick::pipelines::web
