/*
 * Turns the JSON memories of log, alert and health triggers into structs and back, reduces error
 * messages to stable kinds, and reads the newest events of a time window through a page reader the
 * caller supplies. Stored text is parsed, checked for repeated names where it is an object, then
 * taken apart by whole and time_map; one bad value makes the entire memory none instead of a
 * partly filled struct. The health form holds the log form inside it, so both go through
 * log_pos_text and log_pos_from_json. Pruning measures age from hw, so hw has to be up to date
 * before prune_log_memory runs.
 */
#include "pipelines/nodes/cloud_logs/cloud_logs.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/crypto.h"
#include "core/local_time.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::cloud_logs {

namespace {

// Both spans count back from hw, not from the clock, so a trigger that stood still for a while
// forgets nothing until hw moves on.
constexpr std::int64_t kSeenKeepMs = 360'000;
constexpr std::int64_t kKindsKeepMs = 2'592'000'000;
constexpr std::size_t kMapCap = 5000;

// Whether an object at the top of the text names a member twice; nested objects may (their
// later value wins).
class TopLevelDuplicates : public core::Json::json_sax_t {
 public:
  bool duplicate = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Depth 1 is the inside of the outermost container, so {"a":1,"a":2} sets the flag while
    // {"a":{"b":1,"b":2}} doesn't. Parsing goes on after a hit; the flag is read when the parse is
    // over.
    if (depth_ == 1 && !keys_.insert(k).second) duplicate = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays count as a level too; otherwise the object in [{"a":1,"a":2}] would pass for a
    // top-level one.
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false makes sax_parse answer false, which read_object_once turns into none.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  std::set<std::string> keys_;
};


// Accepts integers that fit the signed 64-bit range. A number written with a fraction or exponent,
// such as 5.0, is stored as a float and refused, so no time is silently rounded.
std::optional<std::int64_t> whole(const Json& v) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values; read
  // directly as signed, 9223372036854775808 would turn negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// One value that isn't a whole number refuses the whole map. An empty object gives an empty map,
// which is different from none.
std::optional<std::map<std::string, std::int64_t>> time_map(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::int64_t> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto n = whole(it.value());
    if (!n) return std::nullopt;
    out[it.key()] = *n;
  }
  return out;
}

// Sorts a copy by time, newest first, and rebuilds the map from the first kMapCap entries. The
// copy starts in key order and the sort is stable, so among equal times at the cut the smaller key
// stays.
void cap_newest(std::map<std::string, std::int64_t>& map) {
  if (map.size() <= kMapCap) return;
  std::vector<std::pair<std::string, std::int64_t>> entries(map.begin(), map.end());
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  entries.resize(kMapCap);
  map = std::map<std::string, std::int64_t>(entries.begin(), entries.end());
}

// Works on decoded code points, so a no-break space or an ideographic space counts like a plain
// one. The zero-width space U+200B lies just past the range and doesn't count.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The four marks join a word so that 1.2.3 or abc-123_x:9 is one word and becomes a single "#".
// Digits of other scripts join as well, through their numeric type.
bool is_word_char(char32_t c) {
  if (c == '-' || c == '.' || c == ':' || c == '_') return true;
  const auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

namespace {
// The compact form in the fixed key order (Json would sort "partial" before "seen").
std::string log_pos_text(const LogPos& pos) {
  core::OrderedJson o;
  o["hw"] = pos.hw;
  // Set to an object first so that an empty map is written as {} and not null, which time_map
  // would refuse on reading.
  o["seen"] = core::OrderedJson::object();
  for (const auto& [k, v] : pos.seen) o["seen"][k] = v;
  o["since"] = pos.since;
  o["partial"] = pos.partial;
  if (!pos.kinds.empty()) {
    o["kinds"] = core::OrderedJson::object();
    for (const auto& [k, v] : pos.kinds) o["kinds"][k] = v;
  }
  if (!pos.watch.empty()) o["watch"] = pos.watch;
  return o.dump();
}
}  // namespace

// Goes over the text twice: the parsed value has already merged repeated names, so only the
// second, event-based pass can see them.
std::optional<Json> read_object_once(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  TopLevelDuplicates sax;
  try {
    if (!Json::sax_parse(text, &sax) || sax.duplicate) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Takes the array form and the object form. The array form has no place for watch, so it leaves
// that field empty.
std::optional<AlertPos> read_alert_pos(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  AlertPos pos;
  if (parsed->is_array()) {
    // Two elements are enough: [5,{"a":3}] reads as at 5, one open alert and no closings.
    if (parsed->size() < 2 || parsed->size() > 3) return std::nullopt;
    auto at = whole((*parsed)[0]);
    auto open = time_map((*parsed)[1]);
    if (!at || !open) return std::nullopt;
    pos.at = *at;
    pos.open = std::move(*open);
    if (parsed->size() == 3) {
      auto closed = time_map((*parsed)[2]);
      if (!closed) return std::nullopt;
      pos.closed = std::move(*closed);
    }
    return pos;
  }
  // The names are checked before any lookup because operator[] on a Json that isn't const would
  // add a missing member as null.
  if (!parsed->is_object() || !parsed->contains("at") || !parsed->contains("open")) return std::nullopt;
  if (!read_object_once(text)) return std::nullopt;  // a member named twice
  auto at = whole((*parsed)["at"]);
  auto open = time_map((*parsed)["open"]);
  if (!at || !open) return std::nullopt;
  pos.at = *at;
  pos.open = std::move(*open);
  if (parsed->contains("closed")) {
    auto closed = time_map((*parsed)["closed"]);
    if (!closed) return std::nullopt;
    pos.closed = std::move(*closed);
  }
  // A watch that isn't text is passed over and the rest kept, whereas log_pos_from_json refuses
  // the memory in that case.
  if (parsed->contains("watch") && (*parsed)["watch"].is_string()) pos.watch = (*parsed)["watch"].get<std::string>();
  return pos;
}

// Joined by hand to fix the member order. At 5 with one open alert gives
// {"at":5,"open":{"a":3},"closed":{}}.
std::string write_alert_pos(const AlertPos& pos) {
  const auto map_text = [](const std::map<std::string, std::int64_t>& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [id, ms] : m) {
      if (!first) out += ',';
      first = false;
      // Dumping the id through Json adds the quotes and escapes any quote or backslash inside it.
      out += Json(id).dump() + ":" + std::to_string(ms);
    }
    return out + "}";
  };
  // Doubled braces are literal ones to fmt. The outer object stays open here so that watch can
  // still be added before the last brace.
  std::string out = fmt::format(R"({{"at":{},"open":{},"closed":{})", pos.at, map_text(pos.open), map_text(pos.closed));
  if (!pos.watch.empty()) out += R"(,"watch":)" + Json(pos.watch).dump();
  return out + "}";
}

std::string write_log_pos(const LogPos& pos) { return log_pos_text(pos); }

// Missing optional members keep the struct's defaults, but one that is present with the wrong type
// refuses the memory. A parsed value no longer shows repeated names, so that check belongs to
// whoever holds the text.
std::optional<LogPos> log_pos_from_json(const Json& v) {
  // The lookups below need this check: operator[] on a const Json must not be given a name that
  // isn't there.
  if (!v.is_object() || !v.contains("hw") || !v.contains("seen")) return std::nullopt;
  LogPos pos;
  auto hw = whole(v["hw"]);
  auto seen = time_map(v["seen"]);
  if (!hw || !seen) return std::nullopt;
  pos.hw = *hw;
  pos.seen = std::move(*seen);
  if (v.contains("since")) {
    auto since = whole(v["since"]);
    if (!since) return std::nullopt;
    pos.since = *since;
  }
  if (v.contains("partial")) {
    if (!v["partial"].is_boolean()) return std::nullopt;
    pos.partial = v["partial"].get<bool>();
  }
  if (v.contains("kinds")) {
    auto kinds = time_map(v["kinds"]);
    if (!kinds) return std::nullopt;
    pos.kinds = std::move(*kinds);
  }
  if (v.contains("watch")) {
    if (!v["watch"].is_string()) return std::nullopt;
    pos.watch = v["watch"].get<std::string>();
  }
  return pos;
}

std::optional<LogPos> read_log_pos(std::string_view text) {
  auto v = read_object_once(text);
  if (!v) return std::nullopt;
  return log_pos_from_json(*v);
}

// Age goes first, then the cap, so the cap only picks among entries that are still recent. An
// entry exactly at the limit stays: with hw 1,000,000 a seen time of 640,000 is kept and 639,999
// dropped.
void prune_log_memory(LogPos& pos) {
  const auto older = [](std::map<std::string, std::int64_t>& map, std::int64_t limit) {
    std::erase_if(map, [&](const auto& e) { return e.second < limit; });
  };
  older(pos.seen, pos.hw - kSeenKeepMs);
  older(pos.kinds, pos.hw - kKindsKeepMs);
  cap_newest(pos.seen);
  cap_newest(pos.kinds);
}

// Writes the memory as it stands; the limits apply only if prune_log_memory ran before.
void save_log_memory(engine::PipelineHost& host, const std::string& key, const LogPos& pos) {
  host.save_trigger_position(key, write_log_pos(pos));
}

// Repeated names are refused at the outer level only; the object under "logs" is checked for its
// members and their types.
std::optional<HealthPos> read_health_pos(std::string_view text) {
  auto v = read_object_once(text);
  if (!v || !v->contains("healthy") || !v->contains("logs")) return std::nullopt;
  const Json& healthy = (*v)["healthy"];
  if (!healthy.is_object()) return std::nullopt;
  HealthPos pos;
  for (auto it = healthy.begin(); it != healthy.end(); ++it) {
    if (!it.value().is_boolean()) return std::nullopt;
    pos.healthy[it.key()] = it.value().get<bool>();
  }
  auto logs = log_pos_from_json((*v)["logs"]);
  if (!logs) return std::nullopt;
  pos.logs = std::move(*logs);
  return pos;
}

std::string write_health_pos(const HealthPos& pos) {
  core::OrderedJson healthy = core::OrderedJson::object();
  for (const auto& [k, v] : pos.healthy) healthy[k] = v;
  return fmt::format("{{\"healthy\":{},\"logs\":{}}}", healthy.dump(), log_pos_text(pos.logs));
}

// Walks the message one character at a time, gathering word characters in word; any other
// character first flushes it through end_word. "User 4821 failed" gives "user", "#" and "failed",
// so lines that differ only in the number share a key.
std::string error_kind_key(std::string_view message) {
  std::string out;
  std::string word;
  const auto end_word = [&] {
    if (word.empty()) return;
    // Looks at bytes for 0 to 9. Bytes of multi-byte UTF-8 characters never fall in that range, so
    // a word with only non-ASCII digits is kept, lower-cased.
    if (std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out += '#';
    else
      out += core::to_lower(word);
    word.clear();
  };
  for (std::size_t i = 0; i < message.size();) {
    const auto [c, n] = core::decode_utf8(message, i);
    // Quotes are tested before word characters and end a word even in its middle. Without a
    // closing mark of the same sort the rest of the message is swallowed: "It's broken" becomes
    // "it<s>".
    if (c == '"' || c == '\'' || c == '`') {
      end_word();
      const auto close = message.find(static_cast<char>(c), i + 1);
      out += "<s>";
      i = close == std::string_view::npos ? message.size() : close + 1;
      continue;
    }
    if (is_word_char(c)) {
      word.append(message.substr(i, n));
    } else if (is_unicode_space(c)) {
      end_word();
      // Writes a space only after something that isn't one, which merges runs and drops leading
      // white space.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      end_word();
      out.append(message.substr(i, n));
    }
    // Steps over all bytes of the character; the quote branch has already moved i and skips this.
    i += n;
  }
  // A word at the very end has no following character to flush it.
  end_word();
  return core::truncate_chars(core::trim_white_space(out), 300);
}

// The line break keeps the two parts apart, so "ab" with "c" and "a" with "bc" hash differently.
// Eight digest bytes make 16 hex digits, and with "h:" the id has 18 characters. Changing the key
// rules changes the ids, so kinds already stored would no longer match.
std::string error_kind_id(std::string_view where, std::string_view message) {
  std::string input(where);
  input += '\n';
  input += error_kind_key(message);
  return "h:" + core::to_hex(core::sha256(input).substr(0, 8));
}

std::int64_t number_time_ms(double value) {
  // NaN has to leave first: it would fail every comparison below and reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // Exactly 1e11 still counts as seconds, and so does every negative number. 1.5e9 becomes
  // 1,500,000,000,000.
  if (!(value > 1e11)) value *= 1000;
  // As a double this limit rounds to 2^63, one past the largest signed value, so the test includes
  // equality; casting a value out of range is undefined.
  if (value >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.223372036854775807e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> member_time_ms(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) return core::parse_timestamp_ms(it->get<std::string>());
  if (it->is_number()) return number_time_ms(it->get<double>());
  return std::nullopt;
}

// The moment until is already outside the hold. Once a check finds the hold over, waiting stays
// false until the next 429, even if a later call passes an earlier time.
std::optional<std::string> SlowDown::holds(std::int64_t now) {
  if (waiting && now < until) return message;
  waiting = false;
  return std::nullopt;
}

std::string SlowDown::fail(std::int64_t now, const engine::ApiError& error, std::string_view service) {
  // Other errors start no hold and leave a running one as it is.
  if (error.status != 429) return error.message;
  std::int64_t wait = 60'000;
  if (error.kind == engine::ApiErrorKind::Wait)
    wait = static_cast<std::int64_t>(std::clamp<std::uint64_t>(error.wait_ms, 1'000, 86'400'000));
  waiting = true;
  // The wait was clamped while still unsigned, so a huge one can't turn negative: 500 ms becomes
  // 1,000 and two days become one.
  until = now + wait;
  message = fmt::format("{} asked Talvick to slow down: {}", service, error.message);
  return message;
}

// Each slice is paged forward and the slices go backward, until more than max events are accepted,
// start is reached or the requests run out. For a window of 1,600 ms the slices are 100, 200, 400
// and 800 ms, then what is left. An error on any page drops what was gathered.
std::expected<NewestEvents, engine::ApiError> read_newest(const PageReader& read_page, std::int64_t start,
                                                          std::int64_t now_ms, std::size_t max,
                                                          const std::function<bool(const Json&)>& keep,
                                                          const std::function<std::int64_t(const Json&)>& time_of,
                                                          int max_requests) {
  NewestEvents out;
  // The floor of 16 keeps the width positive for a tiny window. A start after now_ms skips the
  // loop and gives an empty result without a request.
  const std::int64_t width = std::max<std::int64_t>(now_ms - start, 16);
  std::int64_t slice = std::max<std::int64_t>(width / 16, 1);
  std::int64_t end = now_ms;  // the newest slice reaches to now
  std::vector<Json> newest;   // the newest accepted events, oldest first
  while (out.requests < max_requests && end >= start) {
    // Both ends are included, hence the + 1: from 1600 back with a slice of 100 this reads 1501 to
    // 1600, and the next slice ends at 1500.
    const std::int64_t from = std::max(start, end - slice + 1);
    // Trimmed after each page to max + 1, not max: the one extra event is what later proves that
    // there were more. The trim drops from the front, so it relies on pages arriving oldest first.
    std::vector<Json> found;
    std::optional<std::string> token;
    while (out.requests < max_requests) {
      ++out.requests;
      auto page = read_page(from, end, token);
      if (!page) return std::unexpected(std::move(page.error()));
      for (auto& e : page->events)
        if (keep(e)) found.push_back(std::move(e));
      // Within the slice only its newest events can still be wanted.
      if (found.size() > max + 1) found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(max + 1));
      // A token equal to the one just sent would ask for the same page again, so it ends the slice
      // like a missing one.
      if (!page->next_token || page->next_token == token) break;
      token = std::move(page->next_token);
    }
    // This slice is older than everything in newest, so it goes in front.
    found.insert(found.end(), std::make_move_iterator(newest.begin()), std::make_move_iterator(newest.end()));
    newest = std::move(found);
    // Earlier slices hold only older events, so one more than max is enough. With exactly max the
    // read goes on, to learn whether any others exist.
    if (newest.size() > max) break;
    if (from == start) break;
    end = from - 1;
    slice *= 2;
  }
  // Puts events that came out of order within a page in place; equal times keep the order they
  // were read in.
  std::stable_sort(newest.begin(), newest.end(), [&](const Json& a, const Json& b) { return time_of(a) < time_of(b); });
  if (newest.size() > max) {
    out.truncated = true;
    newest.erase(newest.begin(), newest.end() - static_cast<std::ptrdiff_t>(max));
  }
  out.events = std::move(newest);
  return out;
}

// Gives one problem per failing key, in the order of keys. Settings that aren't an object fail
// every key.
std::vector<std::string> empty_setting_problems_cloud(
    const Json& settings, const std::vector<std::pair<std::string_view, std::string_view>>& keys) {
  std::vector<std::string> problems;
  for (const auto& [key, label] : keys) {
    const Json* v = nullptr;
    if (settings.is_object())
      if (auto it = settings.find(key); it != settings.end()) v = &*it;
    // The order of the tests matters: get_ref throws on a value that isn't a string.
    if (!v || !v->is_string() || core::trim_white_space(v->get_ref<const std::string&>()).empty())
      problems.push_back(fmt::format("Choose {}", label));
  }
  return problems;
}

Json contains_property() {
  return Json{{"type", "string"},
              {"title", "Text contains"},
              {"maxLength", 200},
              {"description", "Only lines with this text (upper or lower case)."}};
}

// The values are minutes held as text, so a reader has to convert them. Each label belongs to the
// value at the same position.
Json minutes_property() {
  return Json{{"type", "string"},
              {"title", "From the last"},
              {"description", "How far back to read, from when the step runs."},
              {"enum", {"15", "30", "60", "360", "1440"}},
              {"enumLabels", {"15 minutes", "30 minutes", "Hour", "6 hours", "Day"}}};
}

Json max_lines_property() {
  return Json{{"type", "integer"},
              {"title", "At most (lines)"},
              {"description", "The newest lines are kept when there are more (1 to 200)."},
              {"minimum", 1},
              {"maximum", 200}};
}

// The labels come from the registry while the values are listed here, so both need the same count
// and order.
Json every_property() {
  Json labels = Json::array();
  for (auto l : registry::poll_interval_labels()) labels.push_back(l);
  return Json{{"type", "string"},
              {"title", "Check every"},
              {"enum", {"1", "2", "5", "10", "15", "30", "60"}},
              {"enumLabels", labels}};
}

// Extra fields are appended as given, with no check for a name already among the shared ones.
std::vector<registry::OutputField> read_logs_output_fields(const std::vector<registry::OutputField>& extra) {
  std::vector<registry::OutputField> fields = {
      {"cloud", "The cloud: google, azure or aws", "aws", registry::FieldKind::Text},
      {"resource", "What it's about", "/aws/lambda/checkout", registry::FieldKind::Text},
      {"count", "How many lines were read", "40", registry::FieldKind::Number},
      {"truncated", "There were more lines than were read", "false", registry::FieldKind::YesNo},
      {"entries", "The lines: time, severity, text", "11:29:12 ERROR TypeError: …", registry::FieldKind::List, false,
       std::nullopt, std::nullopt,
       std::string_view(R"([{"time": "2026-10-27T11:29:12Z", "severity": "ERROR", "text": "TypeError: Cannot read properties of undefined"}])")},
      {"text", "The lines as one text, oldest first", "11:29:12 ERROR TypeError: …\n…", registry::FieldKind::LongText},
      {"link", "Opens these logs in the cloud's console", "https://console.aws.amazon.com/cloudwatch/…", registry::FieldKind::Link},
  };
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

}  // namespace talvick::pipelines::nodes::cloud_logs
