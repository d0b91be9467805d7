#include "pipelines/nodes/web/http_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "core/text.h"
#include "core/url.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/gate.h"
#include "pipelines/store/template.h"
#include "pipelines/web/ascii.h"
#include "pipelines/web/fetch.h"
#include "pipelines/web/page.h"

namespace talvick::pipelines::nodes::web {

namespace pw = pipelines::web;
using engine::WebBody;
using engine::WebRequest;

namespace {

constexpr std::array<std::string_view, 6> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
constexpr std::string_view kBrowserCheck =
    "This site checks for a browser before answering, so Talvick can't read this page. Many sites "
    "also publish a feed or an API.";

registry::StepError plain(std::string message) { return pw::plain_step_error(std::move(message)); }

bool known_method(std::string_view method) {
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}
bool changes_things(std::string_view method) { return method != "GET" && method != "HEAD"; }

// The placeholder scan: text outside placeholders copied, each closed placeholder replaced by
// what `value_of` gives for its trimmed name; an unclosed "{{" and what follows copied as it is.
template <class F>
std::string fill_placeholders(std::string_view text, F&& value_of) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find("{{", pos);
    const auto close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    out += value_of(core::trim(text.substr(open + 2, close - open - 2)));
    pos = close + 2;
  }
}

std::string text_of_value(const std::optional<Json>& value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return core::to_json_text(*value);
}

std::string percent_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Whether a placeholder of the address template stands before its host ends, so that item data
// could choose where the request goes.
bool host_from_template_data(std::string_view text) {
  const auto first = text.find("{{");
  if (first == std::string_view::npos || text.find("}}", first + 2) == std::string_view::npos)
    return false;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || first < scheme_end + 3) return true;
  for (std::size_t i = scheme_end + 3; i < text.size(); ++i) {
    if (text.compare(i, 2, "{{") == 0) return true;
    const char c = text[i];
    if (c == '/' || c == '?' || c == '#' || c == '\\') return false;
  }
  return false;
}

// One trimmed line read as a pair at its first separator; none for an empty line, a "#" line, a
// line without the separator or an empty name.
std::optional<std::pair<std::string, std::string>> pair_line(std::string_view line, char separator) {
  line = core::trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const auto at = line.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string name(core::trim(line.substr(0, at)));
  if (name.empty()) return std::nullopt;
  return std::make_pair(std::move(name), std::string(core::trim(line.substr(at + 1))));
}

// The pairs of the text's lines, each line made by `fill` before it is read.
template <class Fill>
std::vector<std::pair<std::string, std::string>> read_pair_lines(std::string_view text,
                                                                 char separator, Fill&& fill) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto line = fill(text.substr(pos, end - pos));
    pos = end + 1;
    if (auto pair = pair_line(line, separator)) out.push_back(std::move(*pair));
  }
  return out;
}

// Each line of the template filled on its own and read as one pair, so a value's line break
// stays inside its pair (where the header check catches it, or the form encoding escapes it)
// instead of making a pair of its own.
std::vector<std::pair<std::string, std::string>> filled_pair_lines(std::string_view text,
                                                                   char separator,
                                                                   const Json& item) {
  return read_pair_lines(text, separator,
                         [&](std::string_view line) { return store::render_template(line, item); });
}

std::optional<std::string> header_problem(const std::string& name, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos ||
      name.find_first_of(" \r\n") != std::string::npos) {
    return "The " + name + " header has a line break in it.";
  }
  return std::nullopt;
}

bool dropped_header(std::string_view name) {
  return core::iequals_ascii(name, "content-length") || core::iequals_ascii(name, "host");
}

// The parts of an "a=b&c=d" text: the decoded name and where the raw value stands.
struct PairPart {
  std::string name;
  std::size_t value_at = 0;
  std::size_t value_length = 0;
};
std::vector<PairPart> pair_parts(std::string_view text) {
  std::vector<PairPart> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('&', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(pos, end - pos);
    const auto eq = part.find('=');
    if (eq != std::string_view::npos) {
      auto decoded = core::form_urldecode(std::string(part.substr(0, eq)) + "=");
      parts.push_back({decoded.empty() ? std::string() : decoded.front().first, pos + eq + 1,
                       part.size() - eq - 1});
    }
    pos = end + 1;
  }
  return parts;
}

// Where the query of an address text stands (after "?", before "#"); none without one.
std::optional<std::pair<std::size_t, std::size_t>> query_span(std::string_view url) {
  const auto hash = url.find('#');
  const auto q = url.substr(0, hash).find('?');
  if (q == std::string_view::npos) return std::nullopt;
  const std::size_t end = hash == std::string_view::npos ? url.size() : hash;
  return std::make_pair(q + 1, end);
}

std::string mask_secret_pairs(std::string_view text) {
  std::string out(text);
  auto parts = pair_parts(text);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (is_secret_header(it->name) && it->value_length > 0)
      out.replace(it->value_at, it->value_length, kSecretShown);
  }
  return out;
}

bool shown_secret(std::string_view raw) {
  return raw == kSecretShown || core::iequals_ascii(raw, "%E2%80%A2%E2%80%A2%E2%80%A2");
}

// The edited text with each secret value left at "•••" given back its original value (the k-th
// pair of that name in the original).
std::string restore_secret_pairs(std::string_view edited, std::string_view original) {
  const auto originals = pair_parts(original);
  std::string out(edited);
  auto parts = pair_parts(edited);
  std::vector<std::pair<std::size_t, std::string>> replacements;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    if (!is_secret_header(p.name) || !shown_secret(std::string_view(edited).substr(p.value_at, p.value_length)))
      continue;
    std::size_t nth = 0;
    for (std::size_t j = 0; j < i; ++j) nth += parts[j].name == p.name;
    for (const auto& o : originals) {
      if (o.name != p.name) continue;
      if (nth-- == 0) {
        replacements.emplace_back(i, std::string(original.substr(o.value_at, o.value_length)));
        break;
      }
    }
  }
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
    const auto& p = parts[it->first];
    out.replace(p.value_at, p.value_length, it->second);
  }
  return out;
}

std::string body_text(const std::string& bytes) { return core::valid_utf8(bytes); }

bool is_form(const WebBody& body) {
  return body.content_type == "application/x-www-form-urlencoded";
}

std::string without_period(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Checks the address as the builder does once it is filled.
std::expected<core::Url, std::string> checked_address(std::string_view filled) {
  const std::string address(core::trim(filled));
  auto url = core::parse_url(address);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return std::unexpected("\"" + pw::truncate_chars(address, 200) + "\" isn't a web address.");
  }
  if (!url->username.empty() || !url->password.empty()) {
    return std::unexpected(
        std::string("Leave names and passwords out of the address; use a web credential."));
  }
  return std::move(*url);
}

}  // namespace

std::string json_str_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(std::string(key));
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::pair<std::string, std::string>> parse_pair_lines(std::string_view text,
                                                                  char separator) {
  return read_pair_lines(text, separator, [](std::string_view line) { return line; });
}

std::string fill_json_template(std::string_view text, const Json& item) {
  return fill_placeholders(text, [&](std::string_view name) -> std::string {
    auto value = store::lookup_placeholder(item, name);
    if (!value) return {};
    if (value->is_null()) return "null";
    if (value->is_string()) {
      std::string quoted = core::to_json_text(*value);
      return quoted.substr(1, quoted.size() - 2);
    }
    return core::to_json_text(*value);
  });
}

std::optional<WebBody> body_for_method(std::optional<WebBody> body, std::string_view method) {
  if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") return body;
  return std::nullopt;
}

bool is_secret_header(std::string_view name) { return pw::is_secret_header(name); }

std::string answer_media_type(const engine::Pairs& headers) {
  for (const auto& [name, value] : headers) {
    if (!core::iequals_ascii(name, "content-type")) continue;
    return pw::ascii_lower(core::trim(std::string_view(value).substr(0, value.find(';'))));
  }
  return {};
}

std::expected<WebRequest, registry::StepError> build_http_request(const Json& settings,
                                                                  const Json& input) {
  WebRequest request;
  request.method = pw::upper_ascii(json_str_member(settings, "method"));
  if (!known_method(request.method))
    return std::unexpected(plain(request.method + " isn't a method Talvick sends."));

  const std::string url_setting(core::trim(json_str_member(settings, "url")));
  std::string filled;
  // Only an address that is one placeholder as a whole takes its value unescaped: a field that
  // holds a complete address.
  if (url_setting.size() >= 4 && url_setting.starts_with("{{") &&
      url_setting.find("}}") == url_setting.size() - 2) {
    filled = store::render_template(url_setting, input);
    request.host_from_data = true;
  } else {
    filled = fill_placeholders(url_setting, [&](std::string_view name) {
      return percent_escaped(text_of_value(store::lookup_placeholder(input, name)));
    });
    request.host_from_data = host_from_template_data(url_setting);
  }
  auto url = checked_address(filled);
  if (!url) return std::unexpected(plain(url.error()));

  const auto query = filled_pair_lines(json_str_member(settings, "query"), '=', input);
  if (!query.empty()) {
    const std::string more = core::form_urlencode(core::FormPairs(query.begin(), query.end()));
    url->query = url->query && !url->query->empty() ? *url->query + "&" + more : more;
  }
  request.url = url->text();

  for (auto& [name, value] : filled_pair_lines(json_str_member(settings, "headers"), ':', input)) {
    if (auto problem = header_problem(name, value)) return std::unexpected(plain(*problem));
    if (!dropped_header(name)) request.headers.emplace_back(std::move(name), std::move(value));
  }

  const std::string kind = json_str_member(settings, "bodyKind");
  std::optional<WebBody> body;
  if (kind == "json") {
    std::string text = fill_json_template(json_str_member(settings, "body"), input);
    if (core::trim(text).empty()) text = "{}";
    auto parsed = core::parse_json(text);
    if (!parsed) {
      return std::unexpected(
          plain("The body isn't valid JSON after filling in values (" + parsed.error().message + ")."));
    }
    body = WebBody{"application/json", core::to_json_text(*parsed)};
  } else if (kind == "form") {
    const auto pairs = filled_pair_lines(json_str_member(settings, "body"), '=', input);
    body = WebBody{"application/x-www-form-urlencoded",
                   core::form_urlencode(core::FormPairs(pairs.begin(), pairs.end()))};
  } else if (kind == "text") {
    body = WebBody{"text/plain; charset=utf-8",
                   store::render_template(json_str_member(settings, "body"), input)};
  }
  request.body = body_for_method(std::move(body), request.method);

  const std::string credential(core::trim(json_str_member(settings, "credential")));
  if (!credential.empty()) request.credential_id = credential;
  request.max_bytes = kHttpAnswerLimit;
  request.time_limit_ms = kHttpTimeLimitMs;
  request.respect_robots = false;
  request.follow_redirects = true;
  return request;
}

Json http_answer_item(const engine::WebAnswer& answer) {
  const std::string type = answer_media_type(answer.headers);
  Json body;
  const auto as_text = [&] { return pw::truncate_chars(body_text(answer.body), 65'536); };
  if (type.find("json") != std::string::npos || type.empty()) {
    auto parsed = core::parse_json(answer.body);
    body = parsed ? std::move(*parsed) : Json(as_text());
  } else if (type.starts_with("text/") || type.find("xml") != std::string::npos ||
             type.find("html") != std::string::npos) {
    body = as_text();
  } else {
    body = fmt::format("({} bytes of {})", answer.body.size(), type);
  }
  Json headers = Json::object();
  for (const char* name : {"content-type", "etag", "last-modified", "location", "retry-after"}) {
    for (const auto& [n, v] : answer.headers) {
      if (core::iequals_ascii(n, name)) {
        headers[name] = v;
        break;
      }
    }
  }
  return Json{{"status", answer.status},
              {"ok", answer.status >= 200 && answer.status <= 299},
              {"url", answer.final_url},
              {"headers", std::move(headers)},
              {"body", std::move(body)},
              {"truncated", answer.truncated}};
}

std::string masked_address(std::string_view url) {
  auto span = query_span(url);
  if (!span) return std::string(url);
  return std::string(url.substr(0, span->first)) +
         mask_secret_pairs(url.substr(span->first, span->second - span->first)) +
         std::string(url.substr(span->second));
}

Json http_approval_data(const WebRequest& request) {
  Json headers = Json::array();
  for (const auto& [name, value] : request.headers)
    headers.push_back(name + ": " + (is_secret_header(name) ? std::string(kSecretShown) : value));
  Json body = nullptr;
  if (request.body) {
    std::string text = body_text(request.body->bytes);
    if (is_form(*request.body)) text = mask_secret_pairs(text);
    body = pw::truncate_chars(text, kCardBodyChars);
  }
  return Json{{"method", request.method},
              {"url", masked_address(request.url)},
              {"headers", std::move(headers)},
              {"body", std::move(body)},
              {"credential", request.credential_id.has_value()}};
}

std::expected<WebRequest, std::vector<std::string>> approved_http_request(const WebRequest& built,
                                                                          const Json& edited) {
  std::vector<std::string> problems;
  if (!edited.is_object()) return std::unexpected(std::vector<std::string>{"it is no longer a request"});
  WebRequest out = built;

  out.method = pw::upper_ascii(json_str_member(edited, "method"));
  if (!known_method(out.method)) problems.push_back(out.method + " isn't a method Talvick sends");

  std::string url_text = json_str_member(edited, "url");
  if (auto span = query_span(url_text); span) {
    std::string original_query;
    if (auto o = query_span(built.url)) original_query = built.url.substr(o->first, o->second - o->first);
    url_text = url_text.substr(0, span->first) +
               restore_secret_pairs(std::string_view(url_text).substr(span->first, span->second - span->first),
                                    original_query) +
               url_text.substr(span->second);
  }
  if (auto url = checked_address(url_text)) {
    out.url = url->text();
  } else {
    problems.push_back(without_period(url.error()));
  }

  out.headers.clear();
  const auto lines = edited.find("headers");
  if (lines == edited.end() || !lines->is_array()) {
    problems.emplace_back("the headers are no longer a list of lines");
  } else {
    std::map<std::string, std::size_t> seen;
    for (const Json& line : *lines) {
      const std::string text = line.is_string() ? line.get<std::string>() : std::string();
      const auto colon = text.find(':');
      const std::string name(core::trim(std::string_view(text).substr(0, colon)));
      if (colon == std::string::npos || name.empty()) {
        problems.push_back("\u201c" + text + "\u201d isn't a header line");
        continue;
      }
      std::string value(core::trim(std::string_view(text).substr(colon + 1)));
      const std::size_t nth = seen[pw::ascii_lower(name)]++;
      if (is_secret_header(name) && value == kSecretShown) {
        std::optional<std::string> kept;
        std::size_t count = 0;
        for (const auto& [n, v] : built.headers) {
          if (core::iequals_ascii(n, name) && count++ == nth) kept = v;
        }
        if (!kept) {
          problems.push_back("the " + name + " header has no value to keep");
          continue;
        }
        value = *kept;
      }
      if (auto problem = header_problem(name, value)) {
        problems.push_back(without_period(*problem));
        continue;
      }
      if (!dropped_header(name)) out.headers.emplace_back(name, std::move(value));
    }
  }

  const auto body = edited.find("body");
  const Json shown = http_approval_data(built)["body"];
  if (body == edited.end() || body->is_null()) {
    out.body.reset();
  } else if (!body->is_string()) {
    problems.emplace_back("the body is no longer a text");
  } else if (!built.body) {
    if (!body->get<std::string>().empty()) problems.emplace_back("a body can't be added here");
  } else if (*body == shown) {
    out.body = built.body;
  } else if (shown.get<std::string>() != (is_form(*built.body)
                                               ? mask_secret_pairs(body_text(built.body->bytes))
                                               : body_text(built.body->bytes))) {
    problems.push_back(fmt::format(
        "the body is longer than the card's {} characters, so it can't be changed there",
        "4,000"));
  } else {
    const std::string text = body->get<std::string>();
    WebBody changed{built.body->content_type, text};
    if (built.body->content_type == "application/json") {
      auto parsed = core::parse_json(text);
      if (!parsed)
        problems.push_back("the body isn't valid JSON (" + parsed.error().message + ")");
      else
        changed.bytes = core::to_json_text(*parsed);
    } else if (is_form(*built.body)) {
      const auto pairs = core::form_urldecode(restore_secret_pairs(text, built.body->bytes));
      changed.bytes = core::form_urlencode(pairs);
    }
    out.body = std::move(changed);
  }
  out.body = body_for_method(std::move(out.body), out.method);

  const auto credential = edited.find("credential");
  if (credential != edited.end() && credential->is_boolean() && !credential->get<bool>())
    out.credential_id.reset();

  if (!problems.empty()) return std::unexpected(std::move(problems));
  return out;
}

std::vector<std::string> secret_request_texts(const WebRequest& request) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers)
    if (is_secret_header(name)) out.push_back(value);
  const auto add_pairs = [&](std::string_view text) {
    for (const auto& part : pair_parts(text)) {
      if (!is_secret_header(part.name) || part.value_length == 0) continue;
      const std::string raw(text.substr(part.value_at, part.value_length));
      out.push_back(raw);
      const auto decoded = core::form_urldecode("x=" + raw);
      if (!decoded.empty() && decoded.front().second != raw) out.push_back(decoded.front().second);
    }
  };
  if (auto span = query_span(request.url))
    add_pairs(std::string_view(request.url).substr(span->first, span->second - span->first));
  if (request.body && is_form(*request.body)) add_pairs(request.body->bytes);
  return out;
}

void hide_sent_secrets(const StepContext& context, const WebRequest& request) {
  const auto add = [&](std::string secret) {
    if (secret.empty()) return;
    if (std::find(context.hidden.begin(), context.hidden.end(), secret) == context.hidden.end())
      context.hidden.push_back(std::move(secret));
  };
  for (auto& secret : secret_request_texts(request)) add(std::move(secret));
  // The saved credential's key is applied by the fetch, out of the step's sight; a site that
  // repeats it must not put it into the run's history. (A lookup that fails fails the fetch
  // with its own sentence.)
  if (auto texts = pw::step_credential_texts(request)) {
    for (auto& secret : *texts) add(std::move(secret));
  }
}

std::vector<std::string> http_request_check(const Json& settings) {
  std::vector<std::string> problems;
  // A placeholder reads as a sample value only when it resolves against an empty item.
  const auto check_fill = [](std::string_view text, const char* sample) {
    return fill_placeholders(text, [&](std::string_view name) {
      return store::lookup_placeholder(Json(nullptr), name) ? std::string(sample) : std::string();
    });
  };
  const std::string url(core::trim(json_str_member(settings, "url")));
  if (url.empty()) {
    problems.emplace_back("Address is required");
  } else if (!url.starts_with("{{")) {
    std::string filled = check_fill(url, "x");
    for (const char* mark : {"{{", "}}"}) {
      for (auto at = filled.find(mark); at != std::string::npos; at = filled.find(mark, at))
        filled.erase(at, 2);
    }
    auto parsed = core::parse_url(filled);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
      problems.emplace_back("Address must start with https:// (or http://)");
  }
  if (json_str_member(settings, "bodyKind") == "json") {
    const std::string body = check_fill(json_str_member(settings, "body"), "0");
    if (!core::trim(body).empty() && !core::parse_json(core::trim(body)))
      problems.emplace_back("Body text isn't valid JSON");
  }
  return problems;
}

StepOutcome http_request_run(const StepContext& context, const Json& settings, const Json& input) {
  auto built = build_http_request(settings, input);
  if (!built) return registry::StepFailed{built.error()};
  WebRequest request = std::move(*built);
  hide_sent_secrets(context, request);

  engine::PipelineHost& host = engine::pipeline_host(context);
  if (changes_things(request.method)) {
    auto host_name = core::parse_url(request.url);
    registry::GateAsk ask;
    ask.title = "Send " + request.method + " to " + (host_name ? host_name->host_name() : "") + "?";
    ask.message = request.method + " " + masked_address(request.url);
    ask.data = http_approval_data(request);
    ask.check = [&request](const Json& edited) {
      auto approved = approved_http_request(request, edited);
      return approved ? std::vector<std::string>{} : approved.error();
    };
    registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
    auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
    if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
    const auto& proceed = std::get<registry::Proceed>(decided);
    if (proceed.approved()) {
      auto approved = approved_http_request(request, proceed.data());
      if (!approved) return registry::StepFailed{plain("The approved request couldn't be read.")};
      request = std::move(*approved);
      hide_sent_secrets(context, request);
    }
  }

  const std::string method = request.method;
  auto answer = host.run_async_request(std::move(request));
  if (!answer) {
    registry::StepError error = plain(answer.error().message);
    error.retryable = answer.error().retryable();
    // A POST or PATCH that may have reached the site is never sent again by itself.
    if ((method == "POST" || method == "PATCH") && answer.error().may_have_arrived) {
      error.may_have_arrived = true;
      error.message += kMayHaveArrivedText;
    }
    return registry::StepFailed{std::move(error)};
  }
  bool fail_on_error = true;
  if (auto it = settings.find("failOnError"); settings.is_object() && it != settings.end() &&
                                              it->is_boolean() && !it->get<bool>())
    fail_on_error = false;
  if (fail_on_error && pw::is_bot_challenge(*answer)) return registry::StepFailed{plain(std::string(kBrowserCheck))};
  const std::uint16_t status = answer->status;
  if ((status >= 200 && status <= 299) || !fail_on_error)
    return registry::StepOutput{http_answer_item(*answer), std::nullopt};

  const std::string detail = pw::truncate_chars(
      core::trim(pw::without_controls(pw::html_fragment_text(body_text(answer->body)))), 300);
  registry::StepError error =
      plain(fmt::format("The site answered {}{}", status, detail.empty() ? "" : ": " + detail));
  error.retryable = status == 408 || status == 429 || status >= 500;
  error.wait_ms = pw::retry_after_ms(*answer, static_cast<std::uint64_t>(context.now_ms));
  return registry::StepFailed{std::move(error)};
}

}  // namespace talvick::pipelines::nodes::web
