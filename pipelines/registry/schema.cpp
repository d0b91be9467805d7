/*
 * Builds the JSON schemas, default settings and ready-made entries that node types are assembled
 * from. Settings are gathered one at a time with add_setting, then set_settings moves them into
 * the type; the retries and confirm helpers edit a schema and its defaults in place, so they
 * belong after that step, which replaces both. The interned texts are the one piece of changing
 * shared state, guarded by a mutex; the other functions work on their arguments and constants.
 */
#include "pipelines/registry/schema.h"

#include <memory>
#include <mutex>
#include <unordered_set>

namespace talvick::pipelines::registry {

namespace {

// Makes `value` an object when it is not one, so that member writes never meet a text or a list.
Json& as_object(Json& value) {
  // Whatever the value held before is discarded, and the reference returned is to the same value,
  // now writable by key.
  if (!value.is_object()) value = Json::object();
  return value;
}

// A missing "properties" is created as null by the [] access and then turned into an empty object.
Json& properties_of(Json& schema) {
  Json& s = as_object(schema);
  return as_object(s["properties"]);
}

// A schema without an "order" list stays without one, so forms built with FormOrder::Omitted don't
// gain a partial order.
void append_to_order(Json& schema, std::string_view key) {
  if (!schema.is_object()) return;
  auto it = schema.find("order");
  if (it != schema.end() && it->is_array()) it->push_back(std::string(key));
}

}  // namespace

// `order` keeps only a view of the key, so its text must live until set_settings has copied it.
// Adding a key twice replaces its property and default but lists it twice in the order.
void add_setting(SchemaParts& parts, std::string_view key, Json property, Json default_value) {
  std::string k(key);
  parts.properties[k] = std::move(property);
  parts.defaults[k] = std::move(default_value);
  parts.order.push_back(key);
}

void set_settings(NodeType& type, SchemaParts parts, FormOrder order) {
  Json schema = {{"type", "object"}, {"properties", std::move(parts.properties)}};
  if (order == FormOrder::Listed) schema["order"] = text_list_value(parts.order);
  type.config_schema = std::move(schema);
  type.default_config = std::move(parts.defaults);
}

OutputField output_field(std::string_view name, FieldKind kind, std::string_view about,
                         std::string_view example, bool may_be_empty) {
  OutputField f;
  f.name = name;
  f.kind = kind;
  f.about = about;
  f.example = example;
  f.may_be_empty = may_be_empty;
  return f;
}

// The field is marked as derived from the one named by `from`, and it may be empty.
OutputField readable_when_field(std::string_view about, std::string_view from) {
  OutputField f = output_field("when", FieldKind::Text, about, "Tue 27 Oct, 14:30", true);
  f.derived = Derivation{from, DerivedText::Readable};
  return f;
}

// Call once per schema: a second call would list "retries" twice. An order of ["text"] becomes
// ["text","retries"]. The default isn't checked against the 0 to 5 limits, so the caller keeps it
// in range.
void add_retries_setting(Json& schema, Json& defaults, std::uint64_t default_retries) {
  properties_of(schema)["retries"] = {
      {"type", "integer"}, {"title", "Retries on failure"}, {"minimum", 0}, {"maximum", 5}};
  append_to_order(schema, "retries");
  as_object(defaults)["retries"] = default_retries;
}

void add_confirm_practice_settings(Json& schema, Json& defaults, std::string_view confirm_title,
                                   std::string_view practice_title) {
  Json& props = properties_of(schema);
  props["confirm"] = {{"type", "boolean"}, {"title", std::string(confirm_title)}};
  props["practice"] = {{"type", "boolean"}, {"title", std::string(practice_title)}};
  append_to_order(schema, "confirm");
  append_to_order(schema, "practice");
  Json& d = as_object(defaults);
  d["confirm"] = true;
  d["practice"] = false;
}

// Each view is copied into a string the JSON owns. An empty span gives [], not null.
Json text_list_value(std::span<const std::string_view> texts) {
  Json out = Json::array();
  for (std::string_view t : texts) out.push_back(std::string(t));
  return out;
}

// The span borrows the list's array, which lasts for the whole call.
Json text_list_value(std::initializer_list<std::string_view> texts) {
  return text_list_value(std::span<const std::string_view>(texts.begin(), texts.size()));
}

namespace {

// The kept texts. Nodes of an unordered set never move, so the views handed out stay valid; the
// set is never destroyed because catalog members point into it until the very end.
struct InternedTexts {
  std::mutex mutex;
  std::unordered_set<std::string> texts;
};

InternedTexts& interned() {
  static auto* store = new InternedTexts();
  return *store;
}

}  // namespace

// Equal texts get a view of the same stored string. One lock covers both lookup and insert, so no
// other thread can add the text in between.
std::string_view intern_text(std::string text) {
  InternedTexts& store = interned();
  std::lock_guard lock(store.mutex);
  auto found = store.texts.find(text);
  if (found != store.texts.end()) return *found;
  // Trimmed before insertion, because elements of a set are const and this one is kept for good.
  text.shrink_to_fit();
  return *store.texts.insert(std::move(text)).first;
}

std::size_t interned_text_count() {
  InternedTexts& store = interned();
  std::lock_guard lock(store.mutex);
  return store.texts.size();
}

namespace {
// Values and labels pair up by index, so both lists must change together: "60" at index 6 goes
// with "1 hour".
constexpr std::array<std::string_view, 7> kPollValues = {"1", "2", "5", "10", "15", "30", "60"};
constexpr std::array<std::string_view, 7> kPollLabels = {
    "1 minute", "2 minutes", "5 minutes", "10 minutes", "15 minutes", "30 minutes", "1 hour"};
}  // namespace

std::span<const std::string_view, 7> poll_interval_values() { return kPollValues; }
std::span<const std::string_view, 7> poll_interval_labels() { return kPollLabels; }

// Agrees with the label table for the listed values and also accepts others: "15" gives "15
// minutes", "45" gives "45 minutes".
std::string poll_interval_label(std::string_view value) {
  if (value == "1") return "1 minute";
  if (value == "60") return "1 hour";
  return std::string(value) + " minutes";
}

// An empty description or a false `textarea` leaves its key out of the property.
Json text_property(std::string_view title, std::string_view description, std::uint64_t max_length,
                   bool textarea) {
  Json p{{"type", "string"}, {"title", title}, {"maxLength", max_length}};
  if (!description.empty()) p["description"] = description;
  if (textarea) p["format"] = "textarea";
  return p;
}

Json yes_no_property(std::string_view title) { return Json{{"type", "boolean"}, {"title", title}}; }

// Matches the whole text exactly, including the trailing slash of the first entry; a prefix of a
// listed scope gives false.
bool is_gmail_scope(std::string_view scope) {
  static constexpr std::array<std::string_view, 8> kGmailScopes = {
      "https://mail.google.com/",
      "https://www.googleapis.com/auth/gmail.modify",
      "https://www.googleapis.com/auth/gmail.insert",
      "https://www.googleapis.com/auth/gmail.compose",
      "https://www.googleapis.com/auth/gmail.readonly",
      "https://www.googleapis.com/auth/gmail.metadata",
      "https://www.googleapis.com/auth/gmail.settings.basic",
      "https://www.googleapis.com/auth/gmail.settings.sharing",
  };
  for (std::string_view s : kGmailScopes)
    if (s == scope) return true;
  return false;
}

// "x-choices" decides by its presence, whatever its value. Otherwise the format must be a listed
// name, so "textarea" gives false. The string check has to come before get_ref, which throws on
// another type.
bool has_remote_choices(const Json& property) {
  if (!property.is_object()) return false;
  if (property.contains("x-choices")) return true;
  auto format = property.find("format");
  if (format == property.end() || !format->is_string()) return false;
  static constexpr std::array<std::string_view, 8> kRemoteFormats = {
      "mcpTool",      "driveFiles",   "mcpServer",      "slackChannel",
      "asanaProject", "asanaSection", "discordChannel", "asanaWorkspace"};
  const auto& f = format->get_ref<const std::string&>();
  for (std::string_view r : kRemoteFormats)
    if (r == f) return true;
  return false;
}

namespace {

// Fills what both entry kinds share; the callers add the icon and ports.
NodeType link_entry(const LinkEntry& entry, NodeKind kind) {
  NodeType t = new_node_type(entry.type_id, entry.name, kind);
  t.description = entry.description;
  t.category = entry.category;
  t.provider = entry.provider;
  t.keywords = entry.keywords;
  t.suggest_next = entry.suggest_next;
  return t;
}

}  // namespace

NodeType provider_entry(const LinkEntry& entry, std::string_view icon) {
  NodeType t = link_entry(entry, NodeKind::Provider);
  t.icon = icon;
  t.outputs = {Port{"accounts", "Accounts", DataKind::Account}};
  return t;
}

// The input port has the same data kind, Account, as the output of provider_entry; the caller
// chooses the output.
NodeType account_entry(const LinkEntry& entry, Port output) {
  NodeType t = link_entry(entry, NodeKind::Account);
  t.icon = "account";
  t.inputs = {Port{"provider", "Provider", DataKind::Account}};
  t.outputs = {output};
  return t;
}

}  // namespace talvick::pipelines::registry
