/*
 * Turns the body of an API description into one JSON document and boils that down to servers,
 * security schemes and operations; a separate part reads an llms.txt page and gathers the
 * description files it links to. read_description tries JSON first, then has count_yaml_nodes
 * measure the YAML from parser events before any nodes are built, because aliases can make a short
 * text expand enormously. read_openapi works on the resulting document and follows its local
 * references with resolve_ref.
 */
#include "pipelines/web/describe.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "core/text.h"
#include "pipelines/web/address.h"
#include "pipelines/web/ascii.h"
#include "pipelines/web/page.h"

namespace talvick::pipelines::web {
namespace {

// Caps at the largest 64-bit value instead of wrapping. Nested aliases multiply sizes quickly, and
// a wrapped sum could come out small enough to pass the kMaxYamlNodes check. Subtracting b from
// the maximum keeps the comparison itself from overflowing.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The alias-expanded size of a YAML stream, counted from its events on a stack of our own.
class NodeCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    // yaml-cpp reads some broken streams ("[1]," is one) as endless empty documents that all
    // start at one place; a stream that stops moving forward is refused instead.
    if (started_ && mark.pos <= last_start_) stuck = mark;
    // The first document may start at position 0, which is also the initial last_start_; without
    // this flag it would count as stuck.
    started_ = true;
    last_start_ = mark.pos;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { scalar(anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An alias weighs as much as the node it names: with &s [1, 2] recorded as 3, *s adds 3. An
    // anchor with no recorded size counts as one.
    auto it = sizes_.find(anchor);
    add(it == sizes_.end() ? 1 : it->second);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    scalar(anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnMapEnd() override { close(); }
  bool documents = false;
  std::optional<YAML::Mark> stuck;

  [[nodiscard]] std::uint64_t total() const {
    std::uint64_t t = root_;
    for (const auto& o : open_) t = add_sat(t, o.count);
    return t;
  }

 private:
  // A sequence or mapping whose end hasn't come yet. count holds the expanded size of its children
  // so far, without the collection itself; anchor is 0 when it has none.
  struct Open {
    std::uint64_t count;
    YAML::anchor_t anchor;
  };
  void scalar(YAML::anchor_t anchor) {
    if (anchor) sizes_[anchor] = 1;
    add(1);
  }
  // Credits n to the innermost open collection, or to the stream's total at top level, so sizes
  // move up one level whenever a collection closes.
  void add(std::uint64_t n) {
    if (open_.empty()) {
      root_ = add_sat(root_, n);
    } else {
      open_.back().count = add_sat(open_.back().count, n);
    }
  }
  void open(YAML::anchor_t anchor) {
    // An alias inside the node its anchor names makes the node contain itself: the reader builds
    // that cycle, and its expansion never ends.
    if (anchor) sizes_[anchor] = std::numeric_limits<std::uint64_t>::max();
    open_.push_back({0, anchor});
  }
  void close() {
    if (open_.empty()) return;
    const Open o = open_.back();
    open_.pop_back();
    // The collection is one node on top of its children, so [1, 2] has size 3. Recording it
    // replaces the maximum that open() stored for the anchor.
    const std::uint64_t size = add_sat(o.count, 1);
    if (o.anchor) sizes_[o.anchor] = size;
    add(size);
  }
  std::uint64_t root_ = 0;
  bool started_ = false;
  int last_start_ = 0;
  std::vector<Open> open_;
  std::map<YAML::anchor_t, std::uint64_t> sizes_;
};

std::string yaml_error(const YAML::Exception& e) {
  return "The description isn't JSON or YAML Talvick can read (" + std::string(e.what()) + ").";
}

enum class Plain { Null, Bool, Int, Real, String };

// The YAML 1.2 core schema's reading of a plain scalar.
Plain plain_kind(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Plain::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Plain::Bool;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // The size check keeps a lone sign from passing, because all_of is true for an empty range; "-"
  // ends up as a String.
  if (i < s.size() && std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Plain::Int;
  // The prefix alone decides; if the rest can't be converted, as in "0xZZ", yaml_to_json keeps the
  // text.
  if (s.starts_with("0x") || s.starts_with("0o")) return Plain::Int;
  static const char* kSpecial[] = {".inf", ".Inf", ".INF", "+.inf", "-.inf", ".nan", ".NaN", ".NAN"};
  for (const char* k : kSpecial) {
    if (s == k) return Plain::Real;
  }
  // A loose test: a digit plus a dot or an e. "1e-5" passes since its sign follows the e,
  // "2024-05-01" is a String at its first dash, and "1.2.3" passes here but stays text once strtod
  // stops at the second dot.
  bool digit = false, dot_or_e = false;
  for (std::size_t j = i; j < s.size(); ++j) {
    const char c = s[j];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' || c == 'e' || c == 'E') {
      dot_or_e = true;
    } else if (!((c == '-' || c == '+') && j > 0 && (s[j - 1] == 'e' || s[j - 1] == 'E'))) {
      return Plain::String;
    }
  }
  return digit && dot_or_e ? Plain::Real : Plain::String;
}

// Converts a node and its children by recursion, with depth 0 at the root. Nodes at depth 65
// become null, which bounds the recursion.
core::Json yaml_to_json(const YAML::Node& node, int depth) {
  if (depth > 64 || !node.IsDefined()) return nullptr;
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      if (node.Tag() != "?") return text;  // quoted or tagged: a string
      switch (plain_kind(text)) {
        case Plain::Null: return nullptr;
        case Plain::Bool: return text[0] == 't' || text[0] == 'T';
        case Plain::Int:
          try {
            // A number outside the 64-bit range, such as 99999999999999999999, throws here and
            // stays a string with its digits intact.
            return node.as<std::int64_t>();
          } catch (const YAML::Exception&) {
            return text;
          }
        case Plain::Real: {
          char* end = nullptr;
          const double v = std::strtod(text.c_str(), &end);
          // JSON has no infinity or NaN. strtod can't read ".inf", so end stays at the dot, and
          // "1e999" overflows to infinity; both keep their text.
          if (end && *end == '\0' && std::isfinite(v)) return v;
          return text;
        }
        case Plain::String: return text;
      }
      return text;
    }
    case YAML::NodeType::Sequence: {
      core::Json out = core::Json::array();
      // An aliased node is converted anew at each use, so the output really grows to the expanded
      // size; that is why read_description counts first.
      for (const auto& item : node) out.push_back(yaml_to_json(item, depth + 1));
      return out;
    }
    case YAML::NodeType::Map: {
      core::Json out = core::Json::object();
      for (const auto& entry : node) {
        const YAML::Node& key = entry.first;
        if (!key.IsScalar()) continue;
        // A plain ~ or null as key is dropped, while a quoted "null" is an ordinary name.
        if (key.Tag() == "?" && plain_kind(key.Scalar()) == Plain::Null) continue;
        out[key.Scalar()] = yaml_to_json(entry.second, depth + 1);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace

// Runs the parser with NodeCounter as its listener, so no node tree is built. The documents of the
// stream are counted together, because LoadAll later builds them all.
core::Result<std::uint64_t> count_yaml_nodes(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    NodeCounter counter;
    while (parser.HandleNextDocument(counter)) {
      if (counter.stuck)
        return core::fail(core::ErrorKind::InvalidInput,
                          "The description isn't JSON or YAML Talvick can read (the YAML reader stops "
                          "moving forward at line " + std::to_string(counter.stuck->line + 1) +
                              ", column " + std::to_string(counter.stuck->column + 1) + ").");
    }
    return counter.total();
  } catch (const YAML::Exception& e) {
    return core::fail(core::ErrorKind::InvalidInput, yaml_error(e));
  }
}

core::Result<core::Json> read_description(std::string_view body) {
  auto json = core::Json::parse(body, nullptr, false);
  if (!json.is_discarded()) return json;
  if (!core::is_valid_utf8(body)) return core::fail(core::ErrorKind::InvalidInput, "The description isn't text.");
  // Counting comes before the conversion, which writes out aliases in full. A count equal to the
  // limit still passes.
  const auto count = TRY(count_yaml_nodes(body));
  if (count > kMaxYamlNodes) {
    return core::fail(core::ErrorKind::InvalidInput, "The description is too large once its YAML aliases are expanded.");
  }
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(body));
  } catch (const YAML::Exception& e) {
    return core::fail(core::ErrorKind::InvalidInput, yaml_error(e));
  }
  if (documents.empty()) return core::fail(core::ErrorKind::InvalidInput, "The description is empty.");
  // Just the first document is converted, even if the stream holds more.
  return yaml_to_json(documents.front(), 0);
}

// ---------------------------------------------------------------------------------------------
// OpenAPI and Swagger

namespace {

// Missing, of another type and empty all come back as "". Where the difference matters, callers
// test member(...).is_string() instead.
std::string text_of(const core::Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag_of(const core::Json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
// Returns a reference into o, or to a shared null, so o must outlive the result. Because a
// non-object also gives null, calls can be nested without checks, as for components and
// securitySchemes.
const core::Json& member(const core::Json& o, const char* key) {
  static const core::Json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

// Keeps the scheme names and drops their scopes. The outer array lists alternatives, an inner one
// the schemes needed together: [{"key": []}, {}] becomes [["key"], []], where the empty one means
// no credentials.
core::OrderedJson requirements(const core::Json& value) {
  core::OrderedJson out = core::OrderedJson::array();
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    core::OrderedJson names = core::OrderedJson::array();
    if (element.is_object()) {
      for (const auto& [name, scopes] : element.items()) names.push_back(name);
    }
    out.push_back(std::move(names));
  }
  return out;
}

std::string strip_slashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

// Returns a reference into document, or value itself, so both must outlive the result. A reference
// that can't be followed is returned as it stands instead of raising an error.
const core::Json& resolve_ref(const core::Json& document, const core::Json& value) {
  const core::Json* current = &value;
  // The bound ends circular references: a chain r0 to r9 stops at r8 after eight lookups, still
  // holding its reference.
  for (int lookups = 0; lookups < 8; ++lookups) {
    if (!current->is_object()) return *current;
    auto ref = current->find("$ref");
    if (ref == current->end() || !ref->is_string()) return *current;
    const std::string text = ref->get<std::string>();
    if (text.empty() || text[0] != '#') return *current;
    try {
      // "#/a/b" gives the pointer "/a/b", and "#" alone the whole document. A malformed pointer
      // throws, and the catch keeps the last value reached.
      const core::Json::json_pointer pointer(text.substr(1));
      if (!document.contains(pointer)) return *current;
      current = &document.at(pointer);
    } catch (const std::exception&) {
      return *current;
    }
  }
  return *current;
}

// A default may hold other variables' placeholders, so each substitution can multiply the
// address; past this length (more than any server takes in a request line) the server is
// skipped before it grows without end.
constexpr std::size_t kLongestServerAddress = 8192;

// Once the version is recognised, missing or mistyped parts don't cause errors but are left empty
// or filled with fallbacks. base is the address the description came from; relative servers and a
// missing host are completed from it.
core::Result<core::OrderedJson> read_openapi(const core::Json& doc, const core::Url& base) {
  const std::string openapi = text_of(doc, "openapi");
  const bool swagger = doc.is_object() && doc.contains("swagger");
  const bool recognised = (!openapi.empty() && openapi[0] == '3') || text_of(doc, "swagger") == "2.0";
  if (!doc.is_object() || !recognised) {
    return core::fail(core::ErrorKind::InvalidInput, "That isn't an OpenAPI or Swagger description.");
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["version"] = swagger ? std::string("2.0") : openapi;
  const core::Json& info = member(doc, "info");
  out["title"] = truncate_chars(text_of(info, "title"), 200);
  out["apiVersion"] = truncate_chars(text_of(info, "version"), 50);
  out["description"] = truncate_chars(text_of(info, "description"), 1000);

  core::OrderedJson servers = core::OrderedJson::array();
  if (!swagger) {
    const core::Json& list = member(doc, "servers");
    if (list.is_array()) {
      for (std::size_t i = 0; i < list.size() && i < 10; ++i) {
        const core::Json& element = list[i];
        std::string address = text_of(element, "url");
        const core::Json& variables = member(element, "variables");
        bool too_long = false;
        if (variables.is_object()) {
          for (const auto& [name, variable] : variables.items()) {
            const std::string placeholder = "{" + name + "}";
            const std::string value = text_of(variable, "default");
            for (auto at = address.find(placeholder); at != std::string::npos && !too_long;
                 at = address.find(placeholder, at + value.size())) {
              // With "{region}.x.example" and default "eu" this gives "eu.x.example". The search
              // resumes after the inserted text, so a default that contains its own placeholder
              // isn't replaced again and again.
              address.replace(at, placeholder.size(), value);
              too_long = address.size() > kLongestServerAddress;
            }
            if (too_long) break;
          }
        }
        if (too_long) continue;
        auto resolved = resolve_url(base, address);
        if (!resolved || (resolved->scheme != "http" && resolved->scheme != "https")) continue;
        servers.push_back(strip_slashes(resolved->text()));
      }
    }
    if (servers.empty()) {
      if (auto origin = resolve_url(base, "/")) servers.push_back(strip_slashes(origin->text()));
    }
  } else {
    std::string host = text_of(doc, "host");
    // Tells an absent host, which falls back to base's host and port, from an empty string, which
    // is kept.
    if (!member(doc, "host").is_string()) {
      host = base.host.value_or("");
      if (!host.empty() && base.port) host += ":" + std::to_string(*base.port);
    }
    const std::string base_path = strip_slashes(text_of(doc, "basePath"));
    std::vector<std::string> allowed;
    // Without a list the scheme of base applies. With one, its entries decide and https wins over
    // http; a list with neither, such as ["wss"], leaves servers empty, and discovery_proposals
    // then offers no operations for the description.
    const core::Json& schemes = member(doc, "schemes");
    if (schemes.is_array()) {
      for (const auto& s : schemes) {
        if (s.is_string()) allowed.push_back(s.get<std::string>());
      }
    } else {
      allowed.push_back(base.scheme);
    }
    auto has = [&](const char* s) { return std::find(allowed.begin(), allowed.end(), s) != allowed.end(); };
    const char* scheme = has("https") ? "https" : has("http") ? "http" : nullptr;
    if (scheme) servers.push_back(std::string(scheme) + "://" + host + base_path);
  }
  out["servers"] = std::move(servers);

  core::OrderedJson schemes = core::OrderedJson::array();
  const core::Json* scheme_object = nullptr;
  if (swagger) {
    scheme_object = &member(doc, "securityDefinitions");
  } else {
    scheme_object = &member(member(doc, "components"), "securitySchemes");
  }
  if (scheme_object->is_object()) {
    for (const auto& [name, raw] : scheme_object->items()) {
      const core::Json& value = resolve_ref(doc, raw);
      core::OrderedJson s = core::OrderedJson::object();
      std::string kind = text_of(value, "type"), detail, param;
      // Stays null for what isn't matched below, such as oauth2 or an apiKey in a cookie;
      // discovery_proposals reads null as unsupported.
      core::OrderedJson fits;
      if (kind == "http") {
        detail = ascii_lower(text_of(value, "scheme"));
        if (detail == "bearer") fits = "bearer";
        if (detail == "basic") fits = "basic";
      } else if (kind == "basic") {
        kind = "http";
        detail = "basic";
        fits = "basic";
      } else if (kind == "apiKey") {
        detail = text_of(value, "in");
        param = text_of(value, "name");
        if (detail == "header") fits = "header";
        if (detail == "query") fits = "query";
      }
      s["name"] = name;
      s["kind"] = kind;
      s["detail"] = detail;
      s["param"] = param;
      s["fits"] = fits;
      schemes.push_back(std::move(s));
    }
  }
  out["schemes"] = std::move(schemes);

  const core::OrderedJson document_security = requirements(member(doc, "security"));
  core::OrderedJson operations = core::OrderedJson::array();
  bool more = false;
  const core::Json& paths = member(doc, "paths");
  static constexpr const char* kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  if (paths.is_object()) {
    for (const auto& [path, raw_item] : paths.items()) {
      if (more) break;
      const core::Json& item = resolve_ref(doc, raw_item);
      const core::Json& shared = member(item, "parameters");
      for (const char* method : kMethods) {
        const core::Json& op = member(item, method);
        if (op.is_null()) continue;
        // Tested before adding, so more is set by the 501st operation; exactly 500 leave it false.
        if (operations.size() >= 500) {
          more = true;
          break;
        }
        core::OrderedJson params = core::OrderedJson::array();
        core::OrderedJson body_type;
        bool body_required = false;
        // The path's shared parameters go first, so that the operation's own can replace them
        // below.
        for (const core::Json* list : {&shared, &member(op, "parameters")}) {
          if (!list->is_array()) continue;
          for (const auto& raw : *list) {
            const core::Json& p = resolve_ref(doc, raw);
            const std::string location = text_of(p, "in");
            // Swagger describes the body through parameters; they set its type and whether it is
            // required, and don't show up in params.
            if (swagger && (location == "body" || location == "formData")) {
              body_type = location == "body" ? "application/json" : "application/x-www-form-urlencoded";
              body_required = body_required || flag_of(p, "required");
              continue;
            }
            if (!member(p, "name").is_string()) continue;
            const std::string name = text_of(p, "name");
            // A later parameter with the same name and location replaces the earlier one. The pair
            // is the identity: "id" in the path and "id" in the query are both kept.
            for (auto it = params.begin(); it != params.end();) {
              if ((*it)["name"] == name && (*it)["location"] == location) {
                it = params.erase(it);
              } else {
                ++it;
              }
            }
            core::OrderedJson entry = core::OrderedJson::object();
            entry["name"] = name;
            entry["location"] = location;
            // A path can't be filled in without its parameters, so these are required whatever the
            // description says.
            entry["required"] = location == "path" || flag_of(p, "required");
            entry["description"] = truncate_chars(text_of(p, "description"), 300);
            params.push_back(std::move(entry));
          }
        }
        if (op.is_object() && op.contains("requestBody")) {
          const core::Json& body = resolve_ref(doc, op["requestBody"]);
          body_required = flag_of(body, "required");
          const core::Json& content = member(body, "content");
          if (content.is_object()) {
            // The first media type containing "json" wins, "application/problem+json" included;
            // without one, the first in the object is taken.
            body_type = nullptr;
            for (const auto& [media, v] : content.items()) {
              if (media.find("json") != std::string::npos) {
                body_type = media;
                break;
              }
            }
            if (body_type.is_null() && !content.empty()) body_type = content.begin().key();
          }
        }
        core::OrderedJson o = core::OrderedJson::object();
        o["method"] = upper_ascii(method);
        o["path"] = path;
        o["operationId"] = truncate_chars(text_of(op, "operationId"), 120);
        o["summary"] = truncate_chars(text_of(op, "summary"), 200);
        o["params"] = std::move(params);
        o["bodyType"] = body_type;
        o["bodyRequired"] = body_required;
        // An operation's own list replaces the document's, even when empty: "security": [] opens a
        // single operation of a protected API.
        o["security"] = op.is_object() && op.contains("security") ? requirements(op["security"]) : document_security;
        o["deprecated"] = flag_of(op, "deprecated");
        operations.push_back(std::move(o));
      }
    }
  }
  out["operations"] = std::move(operations);
  out["more"] = more;
  return out;
}

// ---------------------------------------------------------------------------------------------
// llms.txt

core::OrderedJson llms_overview_json(const LlmsTxtOverview& o) {
  core::OrderedJson out = core::OrderedJson::object();
  out["url"] = o.url;
  out["title"] = o.title;
  out["summary"] = o.summary;
  core::OrderedJson sections = core::OrderedJson::array();
  // Each section as a two-element array: its name and its link titles.
  for (const auto& s : o.sections) sections.push_back(core::OrderedJson::array({s.name, s.titles}));
  out["sections"] = std::move(sections);
  return out;
}

std::optional<LlmsTxtOverview> api_description_links(std::string_view url, std::string_view body,
                                                     std::vector<std::string>& candidates) {
  // Headings and links past the first 8192 characters are ignored. head and lead are views into
  // text, so it has to live as long as they do.
  const std::string text = core::truncate_chars(core::valid_utf8(body), 8192);
  std::string_view head = text;
  std::string_view lead = core::trim(head);
  // An overview opens with a heading; an HTML error page served in its place fails here.
  if (lead.empty() || lead[0] != '#') return std::nullopt;
  auto page = core::parse_url(url);
  if (!page) return std::nullopt;
  LlmsTxtOverview overview;
  overview.url = std::string(url);
  std::size_t start = 0;
  while (start < head.size()) {
    auto end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    const std::string line(core::trim(head.substr(start, end - start)));
    start = end + 1;
    // The first title and the first quoted line win. "## Docs" doesn't start with "# ", so the
    // order of these tests doesn't matter.
    if (line.starts_with("# ")) {
      if (overview.title.empty()) overview.title = truncate_chars(core::trim(line.substr(2)), 120);
    } else if (line.starts_with("## ")) {
      // From the thirteenth heading on no section is added, so links below it are credited to the
      // twelfth.
      if (overview.sections.size() < 12) overview.sections.push_back({truncate_chars(core::trim(line.substr(3)), 80), {}});
    } else if (line.starts_with(">")) {
      if (overview.summary.empty()) overview.summary = truncate_chars(core::trim(line.substr(1)), 300);
    } else if (line.starts_with("- [")) {
      // For "- [Spec](docs/openapi.yaml)" mid is 7 and close is 26: the title is the 4 characters
      // from 3, the address the 17 from 9.
      const auto mid = line.find("](", 3);
      if (mid == std::string::npos) continue;
      const auto close = line.find(')', mid + 2);
      if (close == std::string::npos) continue;
      const std::string title = line.substr(3, mid - 3);
      const std::string address = line.substr(mid + 2, close - mid - 2);
      // Links above the first section have no place for their title but can still become
      // candidates.
      if (!overview.sections.empty() && overview.sections.back().titles.size() < 15) {
        overview.sections.back().titles.push_back(truncate_chars(title, 80));
      }
      if (address.empty()) continue;
      auto resolved = resolve_url(*page, address);
      const std::string lower = ascii_lower(address);
      // The address is tested as written, so "openapi.json?v=1" fails on its ending. The name
      // counts as well: "data.json" isn't taken.
      const bool described = (lower.ends_with(".json") || lower.ends_with(".yaml") || lower.ends_with(".yml")) &&
                             (lower.find("openapi") != std::string::npos || lower.find("swagger") != std::string::npos);
      if (resolved && described) {
        const std::string found = resolved->text();
        if (std::find(candidates.begin(), candidates.end(), found) == candidates.end()) candidates.push_back(found);
      }
    }
  }
  return overview;
}

}  // namespace talvick::pipelines::web
