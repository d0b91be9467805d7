/*
 * Turns fetched HTML into lines of readable text, works out what a web answer's status and headers
 * mean, and builds the record of a page change. A page fetch goes through trigger_get, which
 * checks the address, sends the request and sorts the answer into unchanged, failed or usable. A
 * usable body then goes to page_text, which walks the parsed tree with readable_text and tidies
 * the result with normalize_text_lines. No state is kept between calls: clock, validators and
 * fetch function come in as arguments, and failures go back as return values.
 */
#include "pipelines/web/page.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/crypto.h"
#include "core/text.h"
#include "pipelines/web/address.h"
#include "pipelines/web/ascii.h"
#include "pipelines/web/css.h"
#include "pipelines/web/dates.h"
#include "pipelines/web/html.h"

namespace talvick::pipelines::web {
namespace {

using engine::WebErrorKind;

// By gumbo's tag, so that the walk never builds a name: unknown elements are inline.
constexpr GumboTag kSkipped[] = {GUMBO_TAG_SVG, GUMBO_TAG_HEAD, GUMBO_TAG_STYLE, GUMBO_TAG_SCRIPT,
                                 GUMBO_TAG_NOSCRIPT, GUMBO_TAG_TEMPLATE};
// Each of these puts a line break before and after its content. BR has no content and so writes
// two breaks; normalize_text_lines later drops the blank line between them.
constexpr GumboTag kBlocks[] = {
    GUMBO_TAG_P,  GUMBO_TAG_BR, GUMBO_TAG_LI, GUMBO_TAG_UL,  GUMBO_TAG_OL,    GUMBO_TAG_TR,
    GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_DT, GUMBO_TAG_DD,  GUMBO_TAG_H1,    GUMBO_TAG_H2,
    GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6,  GUMBO_TAG_DIV,   GUMBO_TAG_PRE,
    GUMBO_TAG_TABLE, GUMBO_TAG_HEADER, GUMBO_TAG_FOOTER, GUMBO_TAG_SECTION, GUMBO_TAG_ARTICLE,
    GUMBO_TAG_BLOCKQUOTE};

bool listed(std::span<const GumboTag> tags, GumboTag tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

const GumboVector* children_of(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

// Unicode white space as the line normaliser splits at.
std::size_t space_length(std::string_view s, std::size_t i) {
  // The result is the byte length of the space at i, or 0 for any other character, so a caller can
  // test it and step over it at once. Without the cast, bytes from 0x80 up would be negative where
  // char is signed, pass the c < 0x80 test and never be decoded.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\n') return 1;
  if (c < 0x80) return 0;
  auto [cp, length] = core::decode_utf8(s, i);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return length;
    default:
      return cp >= 0x2000 && cp <= 0x200A ? length : 0;
  }
}

std::optional<std::uint64_t> decimal_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned arithmetic wraps silently. With v =
    // 1844674407370955161 a last digit 5 still fits and gives 18446744073709551615; for 6 the
    // bound is one lower and the number is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The first header of that name wins; later duplicates are not looked at. The pointer leads into
// answer.headers, so it must not outlive the answer.
const std::string* first_header(const WebAnswer& answer, std::string_view name) {
  for (const auto& [n, v] : answer.headers) {
    if (core::iequals_ascii(n, name)) return &v;
  }
  return nullptr;
}

// The lines are views into `text`, which must stay alive as long as they are used. A break at the
// very end adds no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return goes only as half of a CRLF pair; one that ends the text with no line feed
    // after it stays in the line.
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Compares by membership alone and stops at 20 lines: a line that only moved, or now occurs more
// or less often, isn't reported, while a new line that occurs twice is listed twice.
core::Json line_difference(const std::vector<std::string_view>& these,
                           const std::vector<std::string_view>& others) {
  core::Json out = core::Json::array();
  for (auto line : these) {
    if (out.size() >= 20) break;
    if (std::find(others.begin(), others.end(), line) == others.end()) out.push_back(std::string(line));
  }
  return out;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  while (i < text.size()) {
    // Checked before the next character is read, so a text of exactly max_chars comes back whole.
    // For "héllo" and 4 the loop has passed 5 bytes with the o still left, and cuts there;
    // stepping by decoded length keeps the cut from splitting the two-byte é.
    if (count == max_chars) return std::string(text.substr(0, i)) + "\u2026";
    i += core::decode_utf8(text, i).second;
    ++count;
  }
  return std::string(text);
}

std::string sha256_hex(std::string_view text) {
  // Trimming comes before hashing, so a change in the white space around the text leaves the
  // fingerprint as it was.
  return core::to_hex(core::sha256(core::trim(text)).substr(0, 8));
}

// The walk starts at the children, so the element's own tag isn't tested: a script element passed
// in directly gives its text, while one further down is skipped. The output still has doubled
// breaks and the source's white space, which callers remove with normalize_text_lines.
void readable_text(const GumboNode* element, std::string& out) {
  // An explicit stack of pending work: a node to walk, or a closing line break.
  struct Work {
    const GumboNode* node;  // null: append "\n"
  };
  std::vector<Work> stack;
  auto push_children = [&](const GumboNode* n) {
    const GumboVector* kids = children_of(n);
    if (!kids) return;
    // Pushed last to first, since the newest entry is popped first: the text keeps document order.
    for (unsigned i = kids->length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(kids->data[i])});
  };
  push_children(element);
  while (!stack.empty()) {
    const GumboNode* n = stack.back().node;
    stack.pop_back();
    if (!n) {
      out += '\n';
      continue;
    }
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out += n->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        // Elements outside the HTML namespace (inside svg or math) are never skipped or blocks.
        const GumboTag tag = n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML || n->v.element.tag == GUMBO_TAG_SVG
                                 ? n->v.element.tag
                                 : GUMBO_TAG_UNKNOWN;
        if (n->type == GUMBO_NODE_TEMPLATE || listed(kSkipped, tag)) break;
        if (listed(kBlocks, tag)) {
          out += '\n';
          // Pushed before the children, so it is popped once all their descendants are done. A
          // paragraph "ab" followed by a bare "c" gives "\nab\nc".
          stack.push_back({nullptr});
        }
        push_children(n);
        break;
      }
      default:
        break;
    }
  }
}

// Runs of white space become one space, line ends are trimmed and empty lines vanish, so a change
// in a page's source layout alone doesn't alter the text.
std::string normalize_text_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string joined;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < line.size()) {
      if (const auto n = space_length(line, i)) {
        // The space is only noted here and written once another character follows, which drops
        // trailing spaces; the test on `joined` drops leading ones.
        pending_space = !joined.empty();
        i += n;
        continue;
      }
      if (pending_space) joined += ' ';
      pending_space = false;
      const auto n = core::decode_utf8(line, i).second;
      joined.append(line.substr(i, n));
      i += n;
    }
    if (joined.empty()) continue;
    if (!out.empty()) out += '\n';
    out += joined;
  }
  return out;
}

std::string html_fragment_text(std::string_view text) {
  constexpr std::size_t kMostFragmentBytes = 512 * 1024;
  // Without "<" or "&" there is no tag or character reference to resolve, so the parser can be
  // left out.
  if (text.find('<') == std::string_view::npos && text.find('&') == std::string_view::npos) {
    return normalize_text_lines(text);
  }
  // What is wanted is a title, a summary or an error page's first words: the first 512 KiB of
  // markup hold them, and the whole of a large item would cost its tree in memory for nothing.
  auto parsed = parse_html(text.substr(0, kMostFragmentBytes), HtmlFragment::Body);
  // Markup too large to parse is shown as it is, cut to its first part.
  if (!parsed) return normalize_text_lines(core::valid_utf8(text.substr(0, 65'536)));
  std::string collected;
  readable_text(parsed->root(), collected);
  return normalize_text_lines(collected);
}

bool is_bot_challenge(const WebAnswer& answer) {
  if (answer.status >= 200 && answer.status <= 299) return false;
  if (const auto* mitigated = first_header(answer, "cf-mitigated")) {
    if (core::iequals_ascii(core::trim(*mitigated), "challenge")) return true;
  }
  if (answer.status == 403 || answer.status == 503) {
    // Lowers and searches only the first 4096 bytes, however large the body; a title that starts
    // later isn't seen.
    const std::string head =
        ascii_lower(core::valid_utf8(std::string_view(answer.body).substr(0, 4096)));
    return head.find("<title>just a moment") != std::string::npos;
  }
  return false;
}

std::optional<std::uint64_t> retry_after_ms(const WebAnswer& answer, std::uint64_t now_ms) {
  if (answer.status != 429 && answer.status != 503) return std::nullopt;
  const auto* header = first_header(answer, "retry-after");
  if (!header) return std::nullopt;
  const std::string_view value = core::trim(*header);
  if (auto seconds = decimal_u64(value)) {
    // Seconds that would overflow as milliseconds, from 18446744073709552 up, become the longest
    // possible wait instead of wrapping to a short one.
    if (*seconds > std::numeric_limits<std::uint64_t>::max() / 1000) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return *seconds * 1000;
  }
  auto date = parse_rfc822_date(value);
  // A date before 1970 is negative and would become a huge wait once cast to unsigned, so it
  // counts as no pause.
  if (!date || *date < 0) return std::nullopt;
  const auto when = static_cast<std::uint64_t>(*date);
  // A moment already past gives 0, not nullopt: the site did name a pause, and it is over. The
  // test also keeps the subtraction from wrapping.
  return when <= now_ms ? 0 : when - now_ms;
}

StatusError web_status_error(const WebAnswer& answer, std::uint64_t now_ms) {
  // Asked before the switch, because a browser check can arrive as 403, 429 or 503 and would
  // otherwise get the sentence for that status. Its Retry-After, if there is one, isn't passed on.
  if (is_bot_challenge(answer)) {
    return {"This site checks for a browser before answering, so Talvick can't read this page. "
            "Many sites also publish a feed or an API.",
            std::nullopt};
  }
  const auto pause = retry_after_ms(answer, now_ms);
  const auto status = std::to_string(answer.status);
  switch (answer.status) {
    case 401:
    case 403:
      return {"The site refused Talvick (" + status + ").", std::nullopt};
    case 404:
    case 410:
      return {"The address isn't there any more (the site answered 404).", std::nullopt};
    case 429:
    case 503:
      if (pause) return {"The site asked Talvick to slow down (" + status + "); waiting as asked.", pause};
      break;
    default:
      break;
  }
  return {"The site answered " + status + ".", std::nullopt};
}

registry::StepError plain_step_error(std::string message, bool retryable) {
  return registry::StepError{core::ErrorKind::Other, std::move(message), retryable, std::nullopt};
}

registry::StepError web_error_step(const WebError& error) {
  // Only a Network error is marked retryable; other kinds, such as a robots.txt refusal, are not.
  return plain_step_error(error.message, error.kind == WebErrorKind::Network);
}

// A missing setting, one that isn't a string and an empty one all come back as "", so callers
// can't tell them apart.
std::string json_text_setting(const core::Json& settings, std::string_view name) {
  if (!settings.is_object()) return {};
  auto it = settings.find(std::string(name));
  if (it == settings.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void add_validator_headers(engine::Pairs& headers, const Validators& validators) {
  // Empty validators add no header, so a first fetch with nothing stored is unconditional.
  if (!validators.etag.empty()) headers.emplace_back("If-None-Match", validators.etag);
  if (!validators.last_modified.empty()) {
    headers.emplace_back("If-Modified-Since", validators.last_modified);
  }
}

std::expected<std::string, registry::StepError> page_text(std::string_view html,
                                                          std::string_view selector_setting) {
  const std::string selector(core::trim(selector_setting));
  std::optional<CssSelector> parsed;
  // A blank selector leaves `parsed` empty, which picks the body below. A bad one fails here,
  // before the page is parsed.
  if (!selector.empty()) {
    auto checked = check_css_selector(selector);
    if (!checked) return std::unexpected(plain_step_error(checked.error().message));
    parsed = *checked;
  }
  auto output = parse_html(html);
  if (!output) return std::unexpected(plain_step_error("The page couldn't be read."));
  std::string text;
  bool matched = false;
  if (!parsed) {
    // The body is a child of the html element (the HTML parser always makes one, except for a
    // frameset page).
    const GumboNode* html = output->root();
    const GumboVector& kids = html->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_BODY) readable_text(k, text);
    }
    text = normalize_text_lines(text);
    // For the body a match means that it held text: a page that scripts fill in later fails
    // instead of passing as empty.
    matched = !text.empty();
  } else {
    bool first = true;
    for (const GumboNode* e : parsed->select(output->document())) {
      std::string piece;
      readable_text(e, piece);
      if (!first) text += '\n';
      text += normalize_text_lines(piece);
      first = false;
      // With a selector, one picked element is enough, even if its text is empty; the result is
      // then an empty string and not an error.
      matched = true;
    }
  }
  if (!matched) {
    return std::unexpected(plain_step_error(
        "Nothing on the page matches " + (selector.empty() ? std::string("the page body") : selector) +
        ". Pages that build their content with JavaScript can't be watched this way."));
  }
  // The parser writes a character reference past the last code point as it reads it: such bytes
  // become U+FFFD, so the text is always UTF-8.
  return core::valid_utf8(text);
}

std::variant<NotModified, registry::StepError, WebAnswer> trigger_get(
    const core::Json& settings, const Validators& validators, std::uint64_t now_ms,
    const FetchFunction& fetch, std::string_view accept) {
  auto url = validate_web_url(json_text_setting(settings, "url"));
  if (!url) return plain_step_error(url.error().message);
  WebRequest request;
  request.url = url->text();
  request.max_bytes = 5'242'880;
  request.time_limit_ms = 30'000;
  request.respect_robots = true;
  request.follow_redirects = true;
  add_validator_headers(request.headers, validators);
  request.headers.emplace_back("Accept", std::string(accept));
  auto answer = fetch(std::move(request));
  if (!answer) return web_error_step(answer.error());
  // Taken out before the range test below, which would make it a failure.
  if (answer->status == 304) return NotModified{};
  if (answer->status < 200 || answer->status > 299) {
    auto error = web_status_error(*answer, now_ms);
    auto step = plain_step_error(std::move(error.message));
    // The pause travels beside retryable = false: a 429 with "Retry-After: 5" gives wait_ms 5000.
    step.wait_ms = error.pause_ms;
    return step;
  }
  return std::move(*answer);
}

PageFetch fetch_page_text(const core::Json& settings, const Validators& validators,
                          std::uint64_t now_ms, const FetchFunction& fetch) {
  auto got = trigger_get(settings, validators, now_ms, fetch,
                         "text/html, application/xhtml+xml;q=0.9, */*;q=0.5");
  if (auto* none = std::get_if<NotModified>(&got)) return *none;
  if (auto* failed = std::get_if<registry::StepError>(&got)) return *failed;
  auto& answer = std::get<WebAnswer>(got);
  auto text = page_text(answer.body, json_text_setting(settings, "selector"));
  if (!text) return text.error();
  // The answer is moved only now, after page_text has read its body, and goes to the caller whole,
  // headers included.
  return PageFetched{std::move(*text), std::move(answer)};
}

core::Json page_change_item(const core::Json& settings, std::string_view previous,
                            std::string_view current, std::uint64_t checked_at_ms) {
  // Lines are compared on the full texts and only the stored copies are cut, so "added" and
  // "removed" can name lines past the first 65,536 characters.
  const auto now_lines = split_lines(current);
  const auto old_lines = split_lines(previous);
  core::Json item = core::Json::object();
  item["url"] = std::string(core::trim(json_text_setting(settings, "url")));
  item["selector"] = std::string(core::trim(json_text_setting(settings, "selector")));
  item["text"] = truncate_chars(current, 65'536);
  item["previous"] = truncate_chars(previous, 65'536);
  item["added"] = line_difference(now_lines, old_lines);
  item["removed"] = line_difference(old_lines, now_lines);
  item["checkedAt"] = checked_at_ms;
  return item;
}

}  // namespace talvick::pipelines::web
