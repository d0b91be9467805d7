/*
 * Finds out which fields a web address answers with, so that they can be offered by name.
 * find_http_fields checks the settings, sends the step's GET request once and takes the request's
 * secret texts out of the answer's body. answer_field_paths then walks that body and returns
 * dotted paths, each with a kind and a short example. The secrets have to be collected before the
 * request is sent, because sending gives the request away.
 */
#include "pipelines/nodes/web/fields.h"

#include <algorithm>
#include <numeric>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/nodes/web/http_request.h"
#include "pipelines/web/ascii.h"
#include "pipelines/web/fetch.h"
#include "pipelines/web/page.h"

namespace talvick::pipelines::nodes::web {

namespace pw = pipelines::web;
using registry::FieldKind;

namespace {

constexpr std::size_t kLongestPath = 120;
// Levels count from 0 for the body's own members, and stepping into an array's first element costs
// one more. So body.orders is level 0, body.orders.0.id is level 2, and members below level 3
// aren't listed.
constexpr int kDeepestLevel = 3;

// The priority and level only decide which fields stay when there are too many; lower values are
// kept first.
struct Walked {
  FoundField field;
  int priority = 0;
  int level = 0;
};

// Each part between dots must be non-empty and made of ASCII letters, digits and underscores, so
// body.first_name passes while body.first-name and body..id don't. The length limit counts the
// leading "body" too.
bool offered_path(std::string_view path) {
  if (path.size() > kLongestPath) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    const std::string_view part = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Looks at the shape of the first ten bytes, not at the calendar, and lets longer text through;
// the callers check the length and what follows.
bool date_form(std::string_view t) {
  if (t.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? t[i] != '-' : (t[i] < '0' || t[i] > '9')) return false;
  }
  return true;
}

bool email_form(const std::string& t) {
  if (core::has_white_space(t)) return false;
  const auto at = t.find('@');
  return at != std::string::npos && at != 0 && t.find('.', at + 1) != std::string::npos;
}

// The first match wins. For example, "2024-05-01" is a Date, "2024-05-01T09:30" a Time, and
// "2024-05-01, Monday" falls through to plain text.
void classify_text(const std::string& t, Walked& w) {
  if (t.starts_with("https://") || t.starts_with("http://")) {
    w.field.kind = FieldKind::Link;
    w.level += 1;
    w.priority = t.find('{') != std::string::npos ? 1 : 0;
  } else if (t.size() == 10 && date_form(t)) {
    w.field.kind = FieldKind::Date;
  } else if (t.size() > 10 && date_form(t) && (t[10] == ' ' || t[10] == 'T')) {
    w.field.kind = FieldKind::Time;
  } else if (email_form(t)) {
    w.field.kind = FieldKind::Email;
  } else if (t.find('\n') != std::string::npos) {
    w.field.kind = FieldKind::LongText;
  } else {
    // Counts characters and not bytes: 120 times "ä" is 240 bytes and still Text, while 121
    // characters make LongText.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < t.size(); i += core::decode_utf8(t, i).second) ++chars;
    w.field.kind = chars > 120 ? FieldKind::LongText : FieldKind::Text;
  }
  w.field.example = t;
}

void flatten_answer_fields(const std::string& prefix, const Json& value, int level,
                           std::vector<Walked>& out) {
  if (level > kDeepestLevel) return;
  if (value.is_array()) {
    // Only the first element is looked at, as a pattern for the rest. An empty array or one of
    // plain values adds nothing below its own entry; the empty check must come first, since
    // front() needs an element.
    if (!value.empty() && (value.front().is_object() || value.front().is_array()))
      flatten_answer_fields(prefix + ".0", value.front(), level + 1, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const std::string path = prefix + "." + key;
    // Skipping a key skips everything beneath it too, since a path through it couldn't be offered
    // either.
    if (!offered_path(path)) continue;
    Walked w;
    w.field.path = path;
    w.level = level;
    if (member.is_null()) {
      // A null doesn't tell its type, so it is offered as Text with an empty example.
      w.field.kind = FieldKind::Text;
    } else if (member.is_boolean()) {
      w.field.kind = FieldKind::YesNo;
      w.field.example = member.get<bool>() ? "true" : "false";
    } else if (member.is_number()) {
      w.field.kind = FieldKind::Number;
      w.field.example = core::to_json_text(member);
    } else if (member.is_array()) {
      w.field.kind = FieldKind::List;
      w.field.example = member.size() == 1 ? "1 item" : std::to_string(member.size()) + " items";
    } else if (member.is_object()) {
      w.field.kind = FieldKind::Object;
    } else {
      classify_text(member.get<std::string>(), w);
    }
    if (!member.is_array() && !member.is_object())
      w.field.example = pw::truncate_chars(w.field.example, 40);
    // The parent goes in before its children, which gives the order that answer_field_paths keeps.
    out.push_back(std::move(w));
    flatten_answer_fields(path, member, level + 1, out);
  }
}

}  // namespace

// Up to kMostFoundFields everything is returned. Beyond that the best-ranked fields stay, but in
// walk order: with room for two and ranks (0,2), (0,0), (1,1), (0,1), the second and fourth are
// kept, in that order.
std::vector<FoundField> answer_field_paths(const Json& body) {
  std::vector<Walked> walked;
  flatten_answer_fields("body", body, 0, walked);
  std::vector<FoundField> out;
  if (walked.size() > kMostFoundFields) {
    std::vector<std::size_t> order(walked.size());
    std::iota(order.begin(), order.end(), 0);
    // The sort is stable, so among equal ranks the field met first wins and the same answer gives
    // the same choice.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::pair(walked[a].priority, walked[a].level) < std::pair(walked[b].priority, walked[b].level);
    });
    std::vector<bool> keep(walked.size(), false);
    for (std::size_t i = 0; i < kMostFoundFields; ++i) keep[order[i]] = true;
    for (std::size_t i = 0; i < walked.size(); ++i)
      if (keep[i]) out.push_back(std::move(walked[i].field));
    return out;
  }
  for (auto& w : walked) out.push_back(std::move(w.field));
  return out;
}

std::string_view http_not_json_note() {
  return "The answer isn't JSON, so it comes as one text: {{body}}.";
}

// Every text of the answer with the request's secrets taken out, before examples are cut from it
// (a cut secret would no longer match).
Json without_sent_texts(const Json& value, const std::vector<std::string>& sent) {
  if (value.is_string()) return engine::redact_text(value.get_ref<const std::string&>(), sent);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(without_sent_texts(item, sent));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = without_sent_texts(member, sent);
    return out;
  }
  return value;
}

core::Result<core::OrderedJson> find_http_fields(engine::PipelineHost& host, const Json& config) {
  const auto method = config.is_object() ? config.find("method") : config.end();
  // The method may be in any letter case, but HEAD, a missing method and settings that aren't an
  // object are all refused.
  if (!config.is_object() || method == config.end() || !method->is_string() ||
      !core::iequals_ascii(method->get_ref<const std::string&>(), "GET")) {
    return core::fail(core::ErrorKind::InvalidInput,
                      "Find fields reads the address with GET; choose GET first.");
  }
  const std::string url = json_str_member(config, "url");
  if (core::trim(url).empty()) return core::fail(core::ErrorKind::InvalidInput, "Write an address first.");
  for (const char* key : {"url", "query", "headers"}) {
    if (json_str_member(config, key).find("{{") != std::string::npos) {
      return core::fail(core::ErrorKind::InvalidInput,
                        "The address uses {{fields}}, which only a run fills in. Write it with real "
                        "values to find fields, or use Test this node.");
    }
  }
  // No step has run before this one, so the input is an empty object; that is why templates were
  // turned away above.
  auto request = build_http_request(config, Json::object());
  if (!request) return core::fail(core::ErrorKind::InvalidInput, request.error().message);
  // What the request sends in secret stays out of what a site repeats: the found examples are
  // saved with the step, and the error is shown.
  std::vector<std::string> sent = secret_request_texts(*request);
  if (auto texts = pw::step_credential_texts(*request))
    sent.insert(sent.end(), texts->begin(), texts->end());
  auto answer = host.run_async_request(std::move(*request));
  if (!answer) return core::fail(core::ErrorKind::Network, answer.error().message);
  // Comes before the status check, so that a challenge sent with an error status gets this
  // explanation and not just the number.
  if (pw::is_bot_challenge(*answer)) {
    return core::fail(core::ErrorKind::Other,
                      "This site checks for a browser before answering, so Talvick can't read this "
                      "page. Many sites also publish a feed or an API.");
  }
  // Anything outside 200 to 299 ends the search, whatever the step's failOnError says, as an error
  // page's fields aren't those of a normal answer.
  if (answer->status < 200 || answer->status > 299) {
    const std::string text = pw::truncate_chars(
        core::trim(pw::without_controls(pw::html_fragment_text(core::valid_utf8(answer->body)))),
        300);
    return core::fail(
        core::ErrorKind::Other,
        "The site answered " + std::to_string(answer->status) +
            (text.empty() ? std::string(".") : ": " + engine::redact_text(text, sent)));
  }
  const Json item = http_answer_item(*answer);
  const Json body = sent.empty() ? item["body"] : without_sent_texts(item["body"], sent);
  core::OrderedJson out = core::OrderedJson::object();
  out["status"] = answer->status;
  core::OrderedJson fields = core::OrderedJson::array();
  for (const auto& f : answer_field_paths(body)) {
    fields.push_back(core::OrderedJson{{"name", f.path},
                                       {"kind", std::string(registry::field_kind_name(f.kind))},
                                       {"example", f.example}});
  }
  out["fields"] = std::move(fields);
  // The walk finds no members in a plain text, so the list of fields is empty and the note says
  // what to use instead.
  if (!body.is_object() && !body.is_array()) out["note"] = std::string(http_not_json_note());
  return out;
}

}  // namespace talvick::pipelines::nodes::web
