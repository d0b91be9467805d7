/*
 * Fills a tool's arguments from an item and then judges them against the tool's JSON schema.
 * Rendering walks value and schema side by side; text that can't be read as the declared type
 * stays text, so the check that follows can name it. Checking before rendering would judge the raw
 * "{{field}}" text instead. The two check functions call each other for nested objects and gather
 * problems in one list rather than stopping at the first. No state is kept between calls.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text.h"
#include "pipelines/nodes/mcp/mcp.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::mcp {

namespace {

// The pointer leads into o and lasts only as long as o is alive and unchanged. A key holding JSON
// null still gives a pointer, so null here means absent or not an object.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A negative or decimal limit counts as no limit: -1 and 3.0 both give nullopt, and the callers
// then skip that check.
std::optional<std::uint64_t> whole_bound(const Json& schema, const char* key) {
  const Json* v = member(schema, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // Unsigned values are read as they are, since one above the int64 range would turn negative on
  // the signed path below.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// The shortest plain decimal form that reads back to the same double, never with an exponent.
std::string plain_number(const Json& bound) {
  // Whole bounds skip the double, which can't hold every integer above 2^53.
  if (bound.is_number_integer()) return bound.dump();
  double d = bound.get<double>();
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, end);
  // Shortest digits in fixed notation: try increasing precision until it reads back.
  for (int precision = 0; precision < 20; ++precision) {
    // For 0.25, precision 0 and 1 read back as other numbers; precision 2 gives "0.25", which
    // matches and is returned.
    auto [e2, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, precision);
    std::string t(buf, e2);
    if (std::strtod(t.c_str(), nullptr) == d) return t;
  }
  // Reached when 20 or more decimals are needed, as for 1e-25.
  return s;
}

// The last line stands for "null" alone, because check_argument_value asks only for the seven type
// names it lists.
std::string type_word(const std::string& type) {
  if (type == "string") return "text";
  if (type == "number") return "a number";
  if (type == "integer") return "a whole number";
  if (type == "boolean") return "true or false";
  if (type == "array") return "a list";
  if (type == "object") return "an object";
  return "empty (null)";
}

bool has_type(const std::string& type, const Json& v) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") return v.is_number_integer();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  // A type name not listed above accepts any value, so an unfamiliar schema type raises no
  // problem.
  return true;
}

// Same kind and value; a whole number never equals a decimal one.
bool same_value(const Json& a, const Json& b) {
  // This comes first because Json's own == treats 1 and 1.0 as equal.
  if (a.is_number_float() != b.is_number_float()) return false;
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // Comparing the printed digits keeps -1 apart from 18446744073709551615, which a cast between
    // signed and unsigned would make equal.
    return a.dump() == b.dump();
  }
  if (a.type() != b.type() && !(a.is_number() && b.is_number())) return false;
  // Lists and objects are walked here instead of left to ==, so the whole-versus-decimal rule
  // holds at every depth: [1] differs from [1.0].
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b is enough to prove that the key sets match.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// The whole text must fit sign, digits, point and exponent before strtod sees it; strtod alone
// would also take "inf", "nan" and "0x10". Digits on either side of the point suffice, so "5." and
// ".5" pass while "." and "-" don't.
std::optional<double> read_decimal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // The copy gives strtod the terminating zero that a string_view doesn't promise.
  double d = std::strtod(std::string(t).c_str(), nullptr);
  // Well-formed text can still overflow: "1e999" becomes infinity and is refused.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> read_whole(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  // from_chars accepts a leading minus but not a plus, so "+7" is parsed as "7". An empty t has
  // already returned, which makes t[0] valid.
  std::string_view parse = t[0] == '+' ? t.substr(1) : t;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  // Digits beyond the int64 range, such as 9223372036854775808, fail here and the argument stays
  // text.
  if (ec != std::errc{} || end != parse.data() + parse.size()) return std::nullopt;
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Of a list of types, the first one that isn't "null" decides: ["null", "integer"] gives
// "integer", and ["null"] gives "", which means no type check. An enum without a type counts as
// text.
std::string schema_type(const Json& schema) {
  if (!schema.is_object()) return "";
  auto t = schema.find("type");
  if (t != schema.end() && t->is_string()) return t->get<std::string>();
  if (t != schema.end() && t->is_array()) {
    for (const auto& e : *t)
      if (e.is_string() && e.get<std::string>() != "null") return e.get<std::string>();
    return "";
  }
  return schema.contains("enum") ? "string" : "";
}

// Recurses through lists and objects, giving each child its own part of the schema; a child
// without one gets a null schema and so no type. Object keys are copied without rendering.
Json render_tool_argument(const Json& schema, const Json& value, const Json& item) {
  if (value.is_array()) {
    const Json* items = member(schema, "items");
    Json out = Json::array();
    for (const auto& e : value) out.push_back(render_tool_argument(items ? *items : Json(), e, item));
    return out;
  }
  if (value.is_object()) {
    const Json* props = member(schema, "properties");
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Json* p = props && props->is_object() ? member(*props, it.key().c_str()) : nullptr;
      out[it.key()] = render_tool_argument(p ? *p : Json(), *it, item);
    }
    return out;
  }
  // Numbers, booleans and null hold no template and pass through, even when they don't fit the
  // type.
  if (!value.is_string()) return value;
  const std::string type = schema_type(schema);
  const std::string& text = value.get_ref<const std::string&>();
  std::string_view trimmed = core::trim(text);
  // A text that is one single {{field}} takes the found value with its own type, so an object
  // stays an object. It isn't converted: a field holding "42" stays text under "integer". String
  // arguments skip this and are rendered as text.
  if (type != "string" && trimmed.size() >= 4 && trimmed.starts_with("{{") && trimmed.ends_with("}}")) {
    std::string_view inner = trimmed.substr(2, trimmed.size() - 4);
    // "{{a}} and {{b}}" also starts and ends with braces; the inner ones send it to normal
    // rendering, as does a path that finds nothing.
    if (inner.find("{{") == std::string_view::npos && inner.find("}}") == std::string_view::npos)
      if (const Json* found = store::lookup_path(item, core::trim(inner))) return *found;
  }
  std::string rendered = store::render_template(text, item);
  // t is a view into rendered, which has to stay unchanged while t is in use.
  std::string_view t = core::trim(rendered);
  if (type == "number") {
    if (auto d = read_decimal(t)) return Json(*d);
  } else if (type == "integer") {
    if (auto i = read_whole(t)) return Json(*i);
  } else if (type == "boolean") {
    const std::string lower = ascii_lower(t);
    if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
    if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  } else if (type == "array" || type == "object") {
    // Either kind of JSON is accepted here: an object given for a list is returned as an object,
    // and the later check reports it.
    if (auto parsed = core::parse_json(t)) return *parsed;
  }
  // Text that couldn't be converted is returned with its outer spaces, untrimmed.
  return rendered;
}

// Adds to problems without clearing it, so one list can serve a whole tree of arguments.
void check_argument_value(const std::string& name, const Json& schema, const Json& value,
                          std::vector<std::string>& problems) {
  const std::string type = schema_type(schema);
  if (!type.empty() && !has_type(type, value)) {
    if (type == "string" || type == "number" || type == "integer" || type == "boolean" ||
        type == "array" || type == "object" || type == "null") {
      problems.push_back(name + " must be " + type_word(type));
      // A value of the wrong type gets this one message; its choices and limits aren't looked at.
      return;
    }
  }
  if (const Json* choices = member(schema, "enum"); choices && choices->is_array()) {
    bool found = false;
    for (const auto& c : *choices) found = found || same_value(c, value);
    if (!found) problems.push_back(name + " isn't one of the choices");
  }
  if (!schema.is_object()) return;
  if (value.is_string()) {
    std::size_t chars = 0;
    const auto& s = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < s.size();) {
      auto [c, len] = core::decode_utf8(s, i);
      // Lengths count decoded characters, not bytes, so "é" counts once. Stepping at least one
      // byte keeps the loop moving if the decoder reports length 0.
      i += len ? len : 1;
      ++chars;
    }
    if (auto max = whole_bound(schema, "maxLength"); max && *max < chars)
      problems.push_back(name + " is longer than " + std::to_string(*max) + " characters");
    if (auto min = whole_bound(schema, "minLength"); min && *min > chars)
      problems.push_back(name + " is shorter than " + std::to_string(*min) + " characters");
  } else if (value.is_number()) {
    const double v = value.get<double>();
    if (const Json* min = member(schema, "minimum"); min && min->is_number() && min->get<double>() > v)
      problems.push_back(name + " must be at least " + plain_number(*min));
    if (const Json* max = member(schema, "maximum"); max && max->is_number() && max->get<double>() < v)
      problems.push_back(name + " must be at most " + plain_number(*max));
  } else if (value.is_array()) {
    if (auto max = whole_bound(schema, "maxItems"); max && *max < value.size())
      problems.push_back(name + " can have at most " + std::to_string(*max));
    // Positions in messages start at 1: a wrong second item of x is reported as "x[2]".
    if (const Json* items = member(schema, "items"))
      for (std::size_t i = 0; i < value.size(); ++i)
        check_argument_value(name + "[" + std::to_string(i + 1) + "]", *items, value[i], problems);
  } else if (value.is_object() && type == "object") {
    // Each level puts its own name in front, so "id is required" inside x becomes "x.id is
    // required".
    for (auto& p : check_tool_arguments(schema, value)) problems.push_back(name + "." + p);
  }
}

// Missing required names come first, in the schema's order, then problems of the given arguments
// in key order. A required key that holds null counts as present. If arguments isn't an object,
// each required name is reported and nothing more is checked.
std::vector<std::string> check_tool_arguments(const Json& schema, const Json& arguments) {
  std::vector<std::string> problems;
  if (!schema.is_object()) return problems;
  if (const Json* required = member(schema, "required"); required && required->is_array())
    for (const auto& r : *required)
      if (r.is_string() && !(arguments.is_object() && arguments.contains(r.get<std::string>())))
        problems.push_back(r.get<std::string>() + " is required");
  const Json* props = member(schema, "properties");
  // Without a properties object this returns before additionalProperties is read, so unknown names
  // pass.
  if (!props || !props->is_object() || !arguments.is_object()) return problems;
  // Only a literal false closes the list of names; a schema given here is ignored.
  const Json* additional = member(schema, "additionalProperties");
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {  // Json keeps keys sorted
    if (const Json* p = member(*props, it.key().c_str()))
      check_argument_value(it.key(), *p, *it, problems);
    else if (additional && additional->is_boolean() && !additional->get<bool>())
      problems.push_back(it.key() + " isn't a setting of this tool");
  }
  return problems;
}

}  // namespace talvick::pipelines::nodes::mcp
