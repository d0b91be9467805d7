/*
 * Turns an HTML body into plain text in three passes. The first copies the text between tags,
 * skips script, style and head with their content, and puts a line break at block tags. Then a few
 * entities are decoded, and last the lines are trimmed and runs of empty ones reduced to one.
 */
#include "pipelines/email/html_text.h"

#include <array>

#include "pipelines/email/text_util.h"

namespace talvick::pipelines::email {
namespace {

// Replaced text isn't searched again. The searched text must not be empty, or the loop would never
// move on.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (;;) {
    const auto at = text.find(from, i);
    if (at == std::string::npos) break;
    out.append(text, i, at - i);
    out.append(to);
    i = at + from.size();
  }
  out.append(text, i);
  text = std::move(out);
}

bool starts_at(std::string_view text, std::size_t at, std::string_view word) {
  return text.substr(at, word.size()) == word;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  // Tags are found in this copy but cut by positions in the original, so both must have the same
  // length.
  const std::string lower = ascii_lower(html);
  struct Dropped {
    std::string_view open_a, open_b, close;
  };
  // Two opening forms each, so that "<header>" isn't taken for "<head>".
  constexpr std::array<Dropped, 3> kDropped = {{{"<script>", "<script ", "</script>"},
                                               {"<style>", "<style ", "</style>"},
                                               {"<head>", "<head ", "</head>"}}};
  constexpr std::array<std::string_view, 8> kLineEnds = {"<br",  "</p", "</div", "</tr",
                                                         "</li", "</h", "<p ",   "<p>"};
  std::string text;
  text.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      const auto next = html.find('<', i);
      const auto end = next == std::string_view::npos ? html.size() : next;
      text.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    bool dropped = false;
    for (const auto& d : kDropped) {
      if (!starts_at(lower, i, d.open_a) && !starts_at(lower, i, d.open_b)) continue;
      const auto close = lower.find(d.close, i);
      // An element that is never closed swallows the rest of the input.
      i = close == std::string::npos ? html.size() : close + d.close.size();
      dropped = true;
      break;
    }
    if (dropped) continue;
    const auto gt = html.find('>', i);
    const auto end = gt == std::string_view::npos ? html.size() : gt + 1;
    const std::string_view tag = std::string_view(lower).substr(i, end - i);
    if (tag.size() >= 3) {
      for (auto start : kLineEnds) {
        if (tag.starts_with(start)) {
          text.push_back('\n');
          break;
        }
      }
    }
    i = end;
  }
  // Decoding waits until the tags are gone, so "&lt;b&gt;" survives as the text "<b>".
  replace_all(text, "&nbsp;", " ");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  replace_all(text, "&apos;", "'");
  // Must come last: "&amp;lt;" then gives "&lt;", where an earlier turn would make it "<".
  replace_all(text, "&amp;", "&");

  std::string out;
  out.reserve(text.size());
  bool last_empty = false;
  std::size_t start = 0;
  // Also runs once at the very end of the text; start then passes the size and the loop stops.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const auto line = trim_unicode(std::string_view(text).substr(start, nl - start));
    if (!line.empty()) {
      out.append(line);
      out.push_back('\n');
      last_empty = false;
    } else if (!last_empty) {
      out.push_back('\n');
      last_empty = true;
    }
    start = nl + 1;
  }
  return std::string(trim_unicode(out));
}

}  // namespace talvick::pipelines::email
