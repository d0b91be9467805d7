#include "pipelines/store/template.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdint>
#include <deque>
#include <utility>

namespace talvick::pipelines::store {

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
constexpr std::string_view kTriggerPrefix = "trigger.";

// The trigger output that "trigger." placeholders read on this thread; a run's steps all run on
// the run's own thread, so runs never see each other's.
thread_local std::optional<core::Json> t_trigger_context;

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence of at most three bytes (every white-space character
// fits in three) at the start of `s`; 0 bytes when there is none.
std::size_t decode_front(std::string_view s, char32_t& out) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
    out = (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[1]) & 0x3F);
    return 2;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t c = (char32_t(b0 & 0x0F) << 12) |
                 (char32_t(static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[2]) & 0x3F);
    if (c < 0x800) return 0;  // overlong
    out = c;
    return 3;
  }
  return 0;
}

// The number of bytes of a white-space character at the start of `s`, 0 when there is none.
std::size_t space_at_front(std::string_view s) {
  char32_t c = 0;
  std::size_t n = decode_front(s, c);
  return n != 0 && is_white_space(c) ? n : 0;
}

// The number of bytes of a white-space character at the end of `s`, 0 when there is none.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    char32_t c = 0;
    if (decode_front(tail, c) == n) return is_white_space(c) ? n : 0;
  }
  return 0;
}

// A list segment: an optional "+", then one or more decimal digits and nothing else, fitting in
// an unsigned 64-bit integer.
std::optional<std::uint64_t> list_index(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  for (char c : segment)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
  if (ec != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
  return value;
}

const core::Json* step_into(const core::Json& value, std::string_view segment) {
  if (value.is_object()) {
    auto it = value.find(segment);
    return it == value.end() ? nullptr : &*it;
  }
  if (value.is_array()) {
    auto index = list_index(segment);
    if (!index || *index >= value.size()) return nullptr;
    return &value[static_cast<std::size_t>(*index)];
  }
  return nullptr;
}

// Appends what one placeholder's value reads as in the rendered text.
void append_value(std::string& out, const std::optional<core::Json>& value) {
  if (!value || value->is_null()) return;
  if (value->is_string()) {
    out += value->get_ref<const std::string&>();
    return;
  }
  // The system's compact writer: whole doubles keep ".0", and bytes that are not UTF-8 inside
  // nested texts become the replacement character, so rendering never fails.
  out += core::to_json_text(*value);
}

// One step of the scan shared by the renderer and the listing: the placeholder that starts the
// remainder's first "{{", if it is closed.
struct Placeholder {
  std::size_t open;      // offset of "{{"
  std::string_view raw;  // the text between "{{" and "}}"
  std::size_t after;     // offset just past "}}"
};

std::optional<Placeholder> next_placeholder(std::string_view text) {
  auto open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  auto close = text.find(kClose, open + kOpen.size());
  if (close == std::string_view::npos) return std::nullopt;
  auto start = open + kOpen.size();
  return Placeholder{open, text.substr(start, close - start), close + kClose.size()};
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (auto n = space_at_front(text)) text.remove_prefix(n);
  while (auto n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::string render_template(std::string_view text, const core::Json& item) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (auto p = next_placeholder(rest)) {
    out += rest.substr(0, p->open);
    append_value(out, lookup_placeholder(item, p->raw));
    rest.remove_prefix(p->after);
  }
  // No further "{{", or an unclosed one: the remainder stands as written.
  out += rest;
  return out;
}

std::vector<std::string> find_placeholders(std::string_view text) {
  std::vector<std::string> names;
  std::string_view rest = text;
  while (auto p = next_placeholder(rest)) {
    names.emplace_back(trim_unicode_space(p->raw));
    rest.remove_prefix(p->after);
  }
  return names;
}

std::optional<core::Json> lookup_placeholder(const core::Json& item, std::string_view name) {
  auto trimmed = trim_unicode_space(name);
  const core::Json* found = nullptr;
  if (trimmed.starts_with(kTriggerPrefix) && t_trigger_context) {
    // The item is not consulted for a trigger name, even when the trigger output lacks the field.
    found = lookup_path(*t_trigger_context, trimmed.substr(kTriggerPrefix.size()));
  } else {
    found = lookup_path(item, trimmed);
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

const core::Json* lookup_path(const core::Json& value, std::string_view path) {
  path = trim_unicode_space(path);
  if (path.empty()) return &value;
  const core::Json* at = &value;
  while (true) {
    auto dot = path.find('.');
    auto segment = path.substr(0, dot);
    at = step_into(*at, segment);
    if (at == nullptr) return nullptr;
    if (dot == std::string_view::npos) return at;
    // A final "." leaves an empty last segment, which is walked like any other.
    path.remove_prefix(dot + 1);
  }
}

void set_trigger_context(std::optional<core::Json> trigger) {
  t_trigger_context = std::move(trigger);
}

std::optional<core::Json> swap_trigger_context(std::optional<core::Json> trigger) {
  std::swap(t_trigger_context, trigger);
  return trigger;
}

std::optional<std::string> changed_text_field(const core::Json& output, const core::Json& input,
                                              std::optional<std::string_view> field) {
  if (!field || !output.is_object()) return std::nullopt;
  auto out_it = output.find(*field);
  if (out_it == output.end() || !out_it->is_string()) return std::nullopt;
  const auto& text = out_it->get_ref<const std::string&>();
  if (input.is_object()) {
    auto in_it = input.find(*field);
    if (in_it != input.end() && in_it->is_string() && in_it->get_ref<const std::string&>() == text)
      return std::nullopt;
  }
  return text;
}

std::set<std::string> upstream_nodes(std::span<const Edge> edges, std::string_view node_id) {
  std::set<std::string> found;
  std::deque<std::string> queue{std::string(node_id)};
  while (!queue.empty()) {
    auto id = std::move(queue.front());
    queue.pop_front();
    for (const auto& edge : edges) {
      if (edge.to_node != id) continue;
      if (found.insert(edge.from_node).second) queue.push_back(edge.from_node);
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Moments

namespace {

// The number as whole milliseconds: a value beyond the 64-bit range becomes its nearest end and
// not-a-number becomes 0, so no reading is ever undefined.
std::int64_t saturated_ms(double ms) {
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

core::Moment moment_from_number(double number) {
  const double ms = std::fabs(number) >= 100'000'000'000.0 ? number : number * 1000.0;
  return core::local_datetime_from_ms(saturated_ms(ms)).fields;
}

std::optional<double> decimal_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  // Digits only: "inf" and "nan" are words, not numbers.
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) ||
                          digits.front() == '.'))
    return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<core::Moment> parse_time_value(const core::Json& value) {
  if (value.is_number()) return moment_from_number(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = trim_unicode_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  if (auto parts = core::parse_datetime_parts(text)) {
    switch (parts->kind) {
      case core::DateTimeKind::Date:
        return core::AllDay{parts->fields};
      case core::DateTimeKind::LocalDateTime:
        return parts->fields;
      case core::DateTimeKind::ZonedDateTime:
        if (auto ms = core::parse_timestamp_ms(text)) return core::local_datetime_from_ms(*ms).fields;
        return std::nullopt;
    }
  }
  if (auto number = decimal_number(text)) return moment_from_number(*number);
  return std::nullopt;
}

}  // namespace talvick::pipelines::store
