/*
 * Turns comment text with light Markdown into the JSON document tree Jira takes, and puts mentions
 * in front of it. markdown_to_adf gathers lines into paragraphs and bullet lists, adf_paragraph
 * joins a block's lines, and inline_nodes scans each line for links and code. add_adf_mentions
 * edits the finished document, so it comes after the conversion. jira_plain_comment is a separate
 * path that builds no tree.
 */
#include "pipelines/nodes/jira/adf.h"

#include <optional>

#include "core/text.h"
#include "core/unicode.h"

namespace talvick::pipelines::nodes::jira {
namespace {

// The line without white space at its end; leading white space stays.
std::string_view trim_end(std::string_view line) {
  // The result must be a view into `line`, since the kept length comes from pointer distance: in "
  // ab " the trimmed view starts 2 bytes in and is 2 long, so 4 bytes stay.
  const std::string_view whole = core::trim_white_space(line);
  if (whole.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(whole.data() - line.data()) + whole.size());
}

bool has_white_space_text(std::string_view text) { return core::has_white_space(text); }

Adf adf_text(std::string text) { return Adf{{"type", "text"}, {"text", std::move(text)}}; }

Adf adf_link(std::string text, std::string address) {
  Adf node = adf_text(std::move(text));
  node["marks"] = Adf::array({Adf{{"type", "link"}, {"attrs", Adf{{"href", std::move(address)}}}}});
  return node;
}

bool starts_with_web(std::string_view s) {
  return s.starts_with("https://") || s.starts_with("http://");
}

// The length in bytes of the white-space-free run that starts at `i`.
std::size_t run_to_space(std::string_view line, std::size_t i) {
  std::size_t j = i;
  while (j < line.size()) {
    // Whole code points are decoded so that white space of several bytes also ends the run.
    const auto [cp, len] = core::decode_utf8(line, j);
    if (core::has_white_space(line.substr(j, len))) break;
    j += len;
  }
  return j - i;
}

// Appends one line's nodes to `out`. Plain bytes collect in `pending`, and a link or code span
// flushes them first, which keeps the nodes in reading order. A failed match consumes just one
// byte as literal text, and the scan goes on right after it.
void inline_nodes(std::string_view line, Adf& out) {
  std::string pending;
  const auto flush = [&] {
    if (!pending.empty()) out.push_back(adf_text(std::move(pending)));
    pending.clear();
  };
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '[') {
      const auto mid = line.find("](", i + 1);
      if (mid != std::string_view::npos) {
        const std::string_view shown = line.substr(i + 1, mid - i - 1);
        const auto close = line.find(')', mid + 2);
        if (!shown.empty() && shown.find_first_of("[]") == std::string_view::npos &&
            close != std::string_view::npos) {
          const std::string_view address = line.substr(mid + 2, close - mid - 2);
          if (starts_with_web(address) && !has_white_space_text(address)) {
            flush();
            out.push_back(adf_link(std::string(shown), std::string(address)));
            i = close + 1;
            continue;
          }
        }
      }
    } else if (c == '`') {
      const auto end = line.find('`', i + 1);
      if (end != std::string_view::npos && end > i + 1) {
        flush();
        Adf node = adf_text(std::string(line.substr(i + 1, end - i - 1)));
        node["marks"] = Adf::array({Adf{{"type", "code"}}});
        out.push_back(std::move(node));
        i = end + 1;
        continue;
      }
    } else if (c == 'h' && starts_with_web(line.substr(i))) {
      std::string_view address = line.substr(i, run_to_space(line, i));
      while (!address.empty() &&
             std::string_view(".,!\"'):;?").find(address.back()) != std::string_view::npos)
        address.remove_suffix(1);
      if (address.size() >= 9) {
        flush();
        out.push_back(adf_link(std::string(address), std::string(address)));
        i += address.size();
        continue;
      }
    }
    pending.push_back(c);
    ++i;
  }
  flush();
}

Adf adf_paragraph(const std::vector<std::string>& lines) {
  Adf content = Adf::array();
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n > 0) content.push_back(Adf{{"type", "hardBreak"}});
    inline_nodes(lines[n], content);
  }
  return Adf{{"type", "paragraph"}, {"content", std::move(content)}};
}

// What follows a bullet marker ("- ", "* ", "• ") when it is not blank.
std::optional<std::string_view> bullet_text(std::string_view line) {
  // Trimming first makes an indented bullet count like any other, so nesting flattens to one
  // level. The markers include their space, so "-5" and "**x" stay paragraph text.
  const std::string_view lead = core::trim_white_space(line);
  for (std::string_view marker : {"- ", "* ", "\xE2\x80\xA2 "}) {
    if (!lead.starts_with(marker)) continue;
    const std::string_view rest = core::trim_white_space(lead.substr(marker.size()));
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  return std::nullopt;
}

}  // namespace

Adf markdown_to_adf(std::string_view text) {
  // Between lines at most one of `pending` and `items` holds anything, because a line of one kind
  // first closes the other. This keeps the blocks in source order.
  Adf blocks = Adf::array();
  std::vector<std::string> pending;
  Adf items = Adf::array();
  const auto end_paragraph = [&] {
    if (!pending.empty()) blocks.push_back(adf_paragraph(pending));
    pending.clear();
  };
  const auto close_list = [&] {
    if (!items.empty()) blocks.push_back(Adf{{"type", "bulletList"}, {"content", std::move(items)}});
    // Moving out leaves null behind, so the next list needs a fresh array.
    items = Adf::array();
  };
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    line = trim_end(line);
    if (line.empty()) {
      end_paragraph();
      close_list();
    } else if (auto bullet = bullet_text(line)) {
      end_paragraph();
      Adf para = adf_paragraph({std::string(*bullet)});
      items.push_back(Adf{{"type", "listItem"}, {"content", Adf::array({std::move(para)})}});
    } else {
      close_list();
      pending.emplace_back(line);
    }
  }
  end_paragraph();
  close_list();
  return Adf{{"type", "doc"}, {"version", 1}, {"content", std::move(blocks)}};
}

Adf add_adf_mentions(Adf document, const std::vector<trackers::TrackerPerson>& people) {
  if (people.empty()) return document;
  if (!document.is_object() || !document.contains("content") || !document["content"].is_array())
    return document;
  Adf run = Adf::array();
  for (const auto& person : people) {
    Adf attrs = {{"id", person.id}};
    if (!person.name.empty()) attrs["text"] = "@" + person.name;
    run.push_back(Adf{{"type", "mention"}, {"attrs", std::move(attrs)}});
    run.push_back(adf_text(" "));
  }
  Adf& blocks = document["content"];
  // An opening paragraph takes the mentions into its own content, with its old nodes moved behind
  // them. Otherwise, as for a list or an empty document, a new paragraph goes in front.
  if (!blocks.empty() && blocks[0].is_object() && blocks[0].value("type", "") == "paragraph") {
    Adf& content = blocks[0]["content"];
    if (content.is_array())
      for (auto& node : content) run.push_back(std::move(node));
    content = std::move(run);
  } else {
    blocks.insert(blocks.begin(), Adf{{"type", "paragraph"}, {"content", std::move(run)}});
  }
  return document;
}

std::string jira_plain_comment(std::string_view text,
                               const std::vector<trackers::TrackerPerson>& people) {
  std::string out;
  for (const auto& person : people)
    if (!person.name.empty()) out += "@" + person.name + " ";
  out += text;
  return out;
}

}  // namespace talvick::pipelines::nodes::jira
