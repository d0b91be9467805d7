/*
 * Gives catalog enums their JSON names, builds node types and finds them by id. Both builders
 * share one starting point, which picks the test mode from the kind. Texts are stored as views, so
 * they must outlive the catalog.
 */
#include "pipelines/registry/catalog.h"

#include <array>

namespace talvick::pipelines::registry {

namespace {

template <class E, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  // The enum's value is the index into the table. For kMarks, Clipboard has value 2 and gives
  // "clipboard", while a value of 5 is past the end and gives an empty view.
  auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view();
}

// Names stand in the order of the enumerators: CalendarEvent has value 8 and so reads the ninth
// entry. A new enumerator needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 15> kDataKinds = {
    "any",           "event", "text",    "json",  "file",     "account", "email",     "comment",
    "calendarEvent", "task",  "message", "alert", "logEntry", "image",   "deployment"};
constexpr std::array<std::string_view, 10> kFieldKinds = {
    "text", "longText", "time", "date", "number", "yesNo", "list", "link", "email", "object"};
constexpr std::array<std::string_view, 5> kMarks = {"othersMessages", "connections", "clipboard",
                                                    "tabTitles", "serverLogs"};

}  // namespace

std::string_view data_kind_name(DataKind kind) { return name_in(kDataKinds, kind); }
std::string_view field_kind_name(FieldKind kind) { return name_in(kFieldKinds, kind); }
std::string_view restricted_mark_name(RestrictedMark mark) { return name_in(kMarks, mark); }

NodeType new_node_type(std::string_view type_id, std::string_view name, NodeKind kind) {
  NodeType t;
  t.type_id = type_id;
  t.name = name;
  t.kind = kind;
  // A sending step is never run for real by a test: it only says what it would do.
  if (kind == NodeKind::Action || kind == NodeKind::Approval)
    t.testable.kind = Testable::Kind::Describes;
  return t;
}

NodeType family_link_type(std::string_view family, std::string_view type_id, std::string_view name,
                          NodeKind kind, std::string_view icon, std::string_view description,
                          std::vector<Port> inputs, std::vector<Port> outputs,
                          std::vector<std::string_view> keywords, std::vector<std::string_view> next) {
  NodeType t = new_node_type(type_id, name, kind);
  t.description = description;
  t.category = family;
  t.icon = icon;
  // A service entry keeps the provider absent, which the catalog JSON writes as null.
  if (kind != NodeKind::Service) t.provider = family;
  t.inputs = std::move(inputs);
  t.outputs = std::move(outputs);
  t.keywords = std::move(keywords);
  t.suggest_next = std::move(next);
  return t;
}

// The pointer leads into registry.types, so it dangles once that vector reallocates or is
// destroyed.
const NodeType* find_type(const Registry& registry, std::string_view type_id) {
  for (const NodeType& t : registry.types)
    if (t.type_id == type_id) return &t;
  return nullptr;
}

}  // namespace talvick::pipelines::registry
