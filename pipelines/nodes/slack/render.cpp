/*
 * Turns Slack's message markup into plain text and a raw message object into the JSON item that
 * later steps read. Text goes through the span, entity and emoji passes in turn, each working on
 * the output of the one before. slack_message_record joins that text with the time and link
 * helpers, and reaches member names and the workspace address only through the callbacks it is
 * given. No state is kept between calls. The emoji lookups are binary searches, so their tables
 * must stay sorted by the bytes of the shortcode.
 */
#include "pipelines/nodes/slack/render.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace talvick::pipelines::nodes::slack {

namespace {

// Declared ahead of the include below because the lookup reads the rows of kEmojiRows through this
// type, and an included table can use only what precedes it.
struct EmojiRow {
  std::string_view shortcode;
  std::string_view emoji;
};

#include "pipelines/nodes/slack/emoji_table.inc"

// Capitals are not accepted, so ":Wave:" stays as written.
bool is_shortcode_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '_' ||
         c == '\'';
}

// The length of the UTF-8 sequence that starts with this byte.
std::size_t utf8_length(unsigned char lead) {
  // Each shift leaves just the marker bits of the lead byte: 0xF0 >> 3 is 0x1E, so four bytes.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  // A stray continuation byte or an invalid lead counts as one byte, so the caller still moves
  // forward.
  return 1;
}

// Scans the source once and never looks at inserted text again, so "&amp;amp;" becomes "&amp;" and
// not "&". `from` must not be empty, or `at` would stop advancing and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    auto found = text.find(from, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

// Copies the text between spans unchanged and rewrites each "<…>" by the first character of its
// target. Members are looked up from left to right as their spans are met.
std::string render_spans(std::string_view text, const NameOf& name_of) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto open = text.find('<', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    auto close = text.find('>', open + 1);
    // A "<" that is never closed is ordinary text, so the rest is copied with it, as in "a < b".
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string_view inner = text.substr(open + 1, close - open - 1);
    at = close + 1;
    if (inner.empty()) continue;
    std::string_view target = inner, label;
    // Only the first "|" splits, so a label may itself contain one.
    if (auto bar = inner.find('|'); bar != std::string_view::npos) {
      target = inner.substr(0, bar);
      label = inner.substr(bar + 1);
    }
    // Broadcasts ignore the label and drop everything from "^" on: "!subteam^S0123" gives
    // "@subteam". Without a "^", find returns npos and substr takes the whole word.
    if (target.starts_with('!')) {
      std::string_view what = target.substr(1);
      out += '@';
      out.append(what.substr(0, what.find('^')));
    } else if (target.starts_with('#')) {
      out += '#';
      out.append(label.empty() ? target.substr(1) : label);
    } else if (target.starts_with('@')) {
      out += '@';
      // A label in the span saves the lookup. Without one, an empty `name_of` has to be tested
      // first, since calling an empty std::function throws; the id then stands in for the name.
      if (!label.empty())
        out.append(label);
      else
        out.append(name_of ? name_of(std::string(target.substr(1)))
                           : std::string(target.substr(1)));
    } else if (label.empty()) {
      out.append(target);
    } else {
      out.append(label);
      out += " (";
      out.append(target);
      out += ')';
    }
  }
  return out;
}

// Goes through the text once, copying code spans untouched and replacing known shortcodes
// elsewhere.
std::string render_emoji(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t code_run = 0;  // the length of the backtick run that opened a code span; 0: none
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '`') {
      std::size_t n = 0;
      while (i + n < text.size() && text[i + n] == '`') ++n;
      // Only a run of the same length closes a span, so the single backtick in "``a ` :wave: ``"
      // is content. A run that is never closed leaves all the text after it without emoji.
      if (code_run == 0)
        code_run = n;
      else if (n == code_run)
        code_run = 0;
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (c != ':' || code_run != 0) {
      out += c;
      ++i;
      continue;
    }
    std::size_t n = 0;
    while (i + 1 + n < text.size() && is_shortcode_char(text[i + 1 + n])) ++n;
    const std::size_t close = i + 1 + n;
    // Only this colon is copied, and the scan resumes right behind it. That is how "10:30 :"
    // passes through unchanged.
    if (n == 0 || close >= text.size() || text[close] != ':') {
      out += c;
      ++i;
      continue;
    }
    std::string_view name = text.substr(i + 1, n);
    auto emoji = slack_emoji(name);
    if (!emoji) {
      out += ':';
      out.append(name);
      i = close;  // the closing ":" may open the next shortcode
      continue;
    }
    std::string result(*emoji);
    std::size_t next = close + 1;
    // A tone must follow directly as a second shortcode, as in ":wave::skin-tone-3:". If the
    // second one is something else, `next` stays on its opening colon and the main loop handles it
    // separately.
    if (next < text.size() && text[next] == ':') {
      std::size_t m = 0;
      while (next + 1 + m < text.size() && is_shortcode_char(text[next + 1 + m])) ++m;
      const std::size_t tone_close = next + 1 + m;
      if (m > 0 && tone_close < text.size() && text[tone_close] == ':') {
        if (auto tone = slack_skin_tone(text.substr(next + 1, m))) {
          // The tone's text is consumed even when it changes nothing, so ":wave::skin-tone-1:"
          // gives a plain wave with no leftover text.
          if (auto toned = slack_toned_emoji(name, *tone)) result = *toned;
          next = tone_close + 1;
        }
      }
    }
    out += result;
    i = next;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> slack_emoji(std::string_view shortcode) {
  auto end = std::end(kEmojiRows);
  auto it = std::lower_bound(
      std::begin(kEmojiRows), end, shortcode,
      [](const EmojiRow& row, std::string_view key) { return row.shortcode < key; });
  // lower_bound stops at the first row not below the key, which may be a neighbour; the comparison
  // makes the match exact. The view returned points at the table's text, not at the argument.
  if (it == end || it->shortcode != shortcode) return std::nullopt;
  return it->emoji;
}

std::optional<int> slack_skin_tone(std::string_view text) {
  constexpr std::string_view prefix = "skin-tone-";
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
  std::string_view digits = text.substr(prefix.size());
  // One sign is dropped at most; a second "+" fails the digit check that follows.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for `unsigned` arrives here as an error in `ec`, so it is refused in the
  // same way as 256.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || value > 255) return std::nullopt;
  return static_cast<int>(value);
}

// Fails only for an unknown shortcode. A tone outside the range, or an emoji that takes none,
// yields the plain emoji.
std::optional<std::string> slack_toned_emoji(std::string_view shortcode, int tone) {
  auto plain = slack_emoji(shortcode);
  if (!plain) return std::nullopt;
  const bool takes_tone =
      std::binary_search(std::begin(kTonedShortcodes), std::end(kTonedShortcodes), shortcode);
  // The range check also protects the array index further down: tone 2 picks entry 0 and tone 6
  // entry 4.
  if (tone < 2 || tone > 6 || !takes_tone) return std::string(*plain);
  static constexpr std::string_view kModifiers[] = {"\xF0\x9F\x8F\xBB", "\xF0\x9F\x8F\xBC",
                                                    "\xF0\x9F\x8F\xBD", "\xF0\x9F\x8F\xBE",
                                                    "\xF0\x9F\x8F\xBF"};
  std::string_view rest = *plain;
  // Reads the first byte, so a table row must never hold an empty emoji. The tone belongs right
  // after the first code point, ahead of any joined parts, so that code point is split off here.
  const std::size_t first = std::min(rest.size(), utf8_length(static_cast<unsigned char>(rest[0])));
  std::string out(rest.substr(0, first));
  rest.remove_prefix(first);
  if (rest.starts_with("\xEF\xB8\x8F")) rest.remove_prefix(3);  // U+FE0F goes where the tone comes
  out.append(kModifiers[tone - 2]);
  out.append(rest);
  return out;
}

std::string render_slack_text(std::string_view text, const NameOf& name_of) {
  // Spans go first so that an escaped "&lt;@U01&gt;" ends as the literal text "<@U01>" and
  // triggers no lookup. Names and labels inserted here still pass through the entity and emoji
  // passes.
  std::string spans = render_spans(text, name_of);
  replace_all(spans, "&lt;", "<");
  replace_all(spans, "&gt;", ">");
  // The ampersand comes last: done earlier, "&amp;lt;" would turn into "&lt;" and then into "<".
  replace_all(spans, "&amp;", "&");
  return render_emoji(spans);
}

std::uint64_t slack_ts_ms(std::string_view ts) {
  std::string_view seconds = ts, fraction = "0";
  if (auto dot = ts.find('.'); dot != std::string_view::npos) {
    seconds = ts.substr(0, dot);
    fraction = ts.substr(dot + 1);
  }
  // Cuts to three digits without rounding and pads on the right, so ".5" is 500 ms and ".345678"
  // is 345 ms.
  std::string ms(fraction.substr(0, 3));
  while (ms.size() < 3) ms += '0';
  std::uint64_t millis = 0;
  if (auto [p, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), millis);
      ec != std::errc() || p != ms.data() + ms.size())
    millis = 0;
  if (seconds.starts_with('+')) seconds.remove_prefix(1);
  std::uint64_t secs = 0;
  auto [p, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), secs);
  // Unreadable or missing seconds leave the milliseconds alone, so "x.250" gives 250.
  if (seconds.empty() || ec != std::errc() || p != seconds.data() + seconds.size()) return millis;
  return secs * 1000 + millis;
}

SlackTs parse_slack_ts(std::string_view ts) {
  // The digits must fill the whole part; an empty, overflowing or partly numeric part gives 0.
  auto number = [](std::string_view digits) -> std::uint64_t {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc() && p == digits.data() + digits.size() ? v : 0;
  };
  auto dot = ts.find('.');
  if (dot == std::string_view::npos) return {number(ts), 0};
  return {number(ts.substr(0, dot)), number(ts.substr(dot + 1))};
}

std::string slack_message_link(std::string_view workspace_address, std::string_view channel,
                               std::string_view ts, std::string_view thread_ts) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  std::string_view address = trim(workspace_address);
  if (address.empty() || channel.empty() || ts.empty()) return {};
  std::string link(address);
  if (!link.ends_with('/')) link += '/';
  link += "archives/";
  link.append(channel);
  link += "/p";
  for (char c : ts)
    if (c != '.') link += c;
  // A thread's root carries its own ts as "thread_ts", and its link needs no query.
  if (!thread_ts.empty() && thread_ts != ts) {
    link += "?thread_ts=";
    link.append(thread_ts);
    link += "&cid=";
    link.append(channel);
  }
  return link;
}

bool keeps_slack_message(bool replies_wanted, const core::Json& message) {
  if (!message.is_object()) return false;
  std::string ts;
  if (auto t = message.find("ts"); t != message.end() && t->is_string()) ts = t->get<std::string>();
  // Runs before the subtype check, so a "thread_broadcast" reply is also dropped when replies are
  // not wanted. With no ts to compare, `ts` is empty and any non-empty "thread_ts" counts as a
  // reply.
  if (auto thread = message.find("thread_ts"); thread != message.end() && thread->is_string() &&
                                               thread->get<std::string>() != ts && !replies_wanted)
    return false;
  auto subtype = message.find("subtype");
  // A subtype that is not a string counts as none.
  if (subtype == message.end() || !subtype->is_string()) return true;
  const std::string s = subtype->get<std::string>();
  return s.empty() || s == "file_share" || s == "me_message" || s == "bot_message" ||
         s == "thread_broadcast";
}

core::Json slack_message_record(const core::Json& message, const MessageContext& where,
                                const NameOf& name_of,
                                const std::function<std::string()>& workspace) {
  // Missing fields, other types and a message that is not an object all read as "", so the record
  // has the same keys whatever comes in.
  auto text_of = [&](const char* key) -> std::string {
    if (!message.is_object()) return {};
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string user = text_of("user");
  // The author is resolved before the text is rendered, which fixes the lookup order. "username"
  // serves only messages without a user, such as a bot's.
  std::string user_name;
  if (!user.empty())
    user_name = name_of ? name_of(user) : user;
  else
    user_name = text_of("username");
  const std::string ts = text_of("ts");
  const std::string thread_field = text_of("thread_ts");
  // Without a "thread_ts" the message counts as its own thread, which makes "isReply" false below.
  const std::string thread_ts =
      message.is_object() && message.contains("thread_ts") && message["thread_ts"].is_string()
          ? thread_field
          : ts;
  core::Json record = core::Json::object();
  record["channel"] = where.channel;
  record["channelName"] = where.channel_name;
  record["channelType"] = message.is_object() && message.contains("channel_type")
                              ? message["channel_type"]
                              : core::Json();
  record["user"] = user;
  record["userName"] = user_name;
  record["text"] = render_slack_text(text_of("text"), name_of);
  record["ts"] = ts;
  record["threadTs"] = thread_ts;
  record["isReply"] = thread_ts != ts;
  std::string link;
  if (!ts.empty() && !where.channel.empty() && workspace)
    link = slack_message_link(workspace(), where.channel, ts, thread_field);
  record["link"] = link;
  core::Json files = core::Json::array();
  if (message.is_object() && message.contains("files") && message["files"].is_array()) {
    // Every element yields one entry, with nulls for what it lacks, so positions match Slack's
    // list.
    for (const auto& f : message["files"]) {
      core::Json entry{{"name", nullptr}, {"url", nullptr}};
      if (f.is_object()) {
        if (f.contains("name")) entry["name"] = f["name"];
        if (f.contains("permalink")) entry["url"] = f["permalink"];
      }
      files.push_back(std::move(entry));
    }
  }
  record["files"] = std::move(files);
  record["date"] = slack_ts_ms(ts);
  record["change"] = where.change;
  return record;
}

}  // namespace talvick::pipelines::nodes::slack
