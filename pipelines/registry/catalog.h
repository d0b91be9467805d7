// The node catalog's records: the palette categories (`NodeCategory`) and the kinds of step a
// pipeline can hold (`NodeType`), with their ports, output fields, restrictions, prices and the
// functions that check and describe them, and the finished catalog (`Registry`) that holds both.
//
// Every text member is a view of a text that lives until the process ends: a literal, or a text
// kept by `intern_text` (pipelines/registry/schema.h) for texts composed while the catalog is
// built. Catalog builders never point a member at a temporary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::registry {

using core::Json;
using store::NodeKind;

// ---------------------------------------------------------------------------------------------
// Small enumerations, each written to JSON as its name.

// What a port takes or gives.
enum class DataKind : std::uint8_t {
  Any,
  Event,
  Text,
  Json,
  File,
  Account,
  Email,
  Comment,
  CalendarEvent,
  Task,
  Message,
  Alert,
  LogEntry,
  Image,
  Deployment,
};
// "any", "event", … "deployment".
[[nodiscard]] std::string_view data_kind_name(DataKind kind);

// What an output field holds, for the field pickers and the sample data of tests.
enum class FieldKind : std::uint8_t {
  Text,
  LongText,
  Time,
  Date,
  Number,
  YesNo,
  List,
  Link,
  Email,
  Object,
};
// "text", "longText", … "object".
[[nodiscard]] std::string_view field_kind_name(FieldKind kind);

// Sensitive data that sending steps may not pass off the computer.
enum class RestrictedMark : std::uint8_t {
  OthersMessages,
  Connections,
  Clipboard,
  TabTitles,
  ServerLogs,
};
// "othersMessages", "connections", "clipboard", "tabTitles", "serverLogs".
[[nodiscard]] std::string_view restricted_mark_name(RestrictedMark mark);

// ---------------------------------------------------------------------------------------------
// Parts of a node type

// One input or output of a node type.
struct Port {
  std::string_view id;
  std::string_view label;
  DataKind data_type = DataKind::Any;  // "dataType"
  friend bool operator==(const Port&, const Port&) = default;
};

// How a field is computed from other fields of the same output after the step ran.
enum class DerivedText : std::uint8_t {
  Day,            // the source moment's date, "2026-10-27"
  TimeOfDay,      // its hours and minutes, "14:30"; empty for a date without a time
  Readable,       // the moment as easy-to-read local text, "Tue 27 Oct, 14:30"
  ReadableRange,  // the source and end moments as one range, "Tue 27 Oct, 14:30–15:00"
};
struct Derivation {
  std::string_view from;  // the source field's name
  DerivedText rule = DerivedText::Readable;
  std::string_view end = {};  // the end field's name, for the range rule only
  friend bool operator==(const Derivation&, const Derivation&) = default;
};

// One documented field of the item a step outputs.
struct OutputField {
  std::string_view name;
  std::string_view about;
  std::string_view example;
  FieldKind kind = FieldKind::Text;
  bool may_be_empty = false;  // "mayBeEmpty"
  std::optional<RestrictedMark> mark;
  // In memory only: how the field is computed from another one, and a JSON text that the sample
  // items of "Test this node" use in place of `example`.
  std::optional<Derivation> derived;
  std::optional<std::string_view> sample;
  friend bool operator==(const OutputField&, const OutputField&) = default;
};

// Sensitive data a type hands on, unless a setting or an output member says otherwise.
struct Restriction {
  RestrictedMark mark = RestrictedMark::OthersMessages;
  // The restriction does not apply when this setting has this value text.
  std::optional<std::pair<std::string_view, std::string_view>> unless_setting;  // "unlessSetting"
  std::optional<std::string_view> unless_output;                                // "unlessOutput"
  friend bool operator==(const Restriction&, const Restriction&) = default;
};

// The price note of a paid outside service.
struct Cost {
  std::vector<std::pair<std::string_view, std::string_view>> prices;  // (what is charged, price)
  std::string_view billed_by;                                         // "billedBy"
  std::string_view note;
  friend bool operator==(const Cost&, const Cost&) = default;
};

// What the checks of a polling trigger cost on a paid or rationed service; the user interface
// turns it into a note of requests per day against the free allowance.
struct PollCost {
  std::string_view service;
  std::string_view unit;
  std::uint64_t per_check = 0;  // "perCheck"
  std::uint64_t per_item = 0;   // "perItem"
  std::string_view item;
  bool per_file = false;           // "perFile"
  std::uint64_t free_per_day = 0;  // "freePerDay"
  bool estimate = false;
  bool per_minute = false;  // "perMinute"
  friend bool operator==(const PollCost&, const PollCost&) = default;
};

// How "Test this node" treats a type.
struct Testable {
  enum class Kind : std::uint8_t {
    Live,       // the test runs the step for real
    Describes,  // the test only says what the step would do
    Example,    // the test shows a stored example
    No,         // the type cannot be tested; `reason` says why
  };
  Kind kind = Kind::Live;
  std::string_view reason;  // only for No
  friend bool operator==(const Testable&, const Testable&) = default;
};

// How the scheduler checks a polled trigger. The watcher that gives the check state belongs to
// the scheduler's side and joins this record with it.
struct CheckSchedule {
  // The check interval in milliseconds from the settings; none: the trigger is not checked.
  std::function<std::optional<std::uint64_t>(const Json& settings)> interval;
  bool checks_outside_service = false;  // the trigger asks a service every interval
  bool also_told_at_once = false;       // the service also tells it at once when something happens
  // For a trigger that paces itself on a finer `interval` tick: the period the user set, which
  // the console shows; none: `interval`.
  std::function<std::optional<std::uint64_t>(const Json& settings)> shown_interval;
};

// ---------------------------------------------------------------------------------------------
// Node types and categories

// One kind of step. The members up to `more_fields` are written to the user interface in this
// order (pipelines/registry/catalog_json.h); the functions stay in memory.
struct NodeType {
  std::string_view type_id;  // "typeId": service, kind and name ("gmail.action.send")
  std::string_view name;
  std::string_view description;
  NodeKind kind = NodeKind::Empty;
  std::string_view category = "local";
  std::string_view icon = "dot";
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  // "configSchema": {"type": "object", "properties": {…}} with the catalog's extension members
  // and, where the form's order matters, an "order" array of property keys.
  Json config_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  Json default_config = Json::object();        // "defaultConfig"
  std::vector<std::string_view> suggest_next;  // "suggestNext": type ids, in the order offered
  std::string_view summary;  // a settings key in braces stands for that setting's value
  std::vector<std::string_view> keywords;
  std::optional<std::string_view> provider;  // absent: the category stands for it
  bool hidden = false;
  bool merges_inputs = false;  // "mergesInputs"
  std::vector<std::string_view> scopes;
  std::vector<std::string_view> maybe_scopes;                                  // "maybeScopes"
  std::vector<std::pair<std::string_view, std::string_view>> port_label_keys;  // (port, setting)
  std::optional<PollCost> poll_cost;                                           // "pollCost"
  std::vector<Restriction> restricted;
  bool sends_out = false;                      // "sendsOut"
  std::optional<std::string_view> links_from;  // "linksFrom"
  std::optional<Cost> cost;
  Testable testable;
  bool private_by_default = false;                // "privateByDefault"
  bool runs_again = false;                        // "runsAgain"
  bool stands_alone = false;                      // "standsAlone"
  std::vector<OutputField> output_fields;         // "outputFields"
  std::vector<OutputField> own_fields;            // "ownFields"
  bool passes_on = false;                         // "passesOn"
  bool needs_own_client = false;                  // "needsOwnClient"
  std::optional<std::string_view> email_version;  // "emailVersion"
  std::optional<std::string_view> more_fields;    // "moreFields"

  // In memory only; each absent unless the type's module sets it. The run function joins them
  // with the engine, whose step context it takes.
  // Further OAuth scopes the settings need, beyond `scopes`.
  std::function<std::vector<std::string>(const Json& settings)> scopes_fn;
  // Problems of the settings beyond what the schema validator finds.
  std::function<std::vector<std::string>(const Json& settings)> check_fn;
  // The note "Test this node" shows with its result.
  std::function<std::optional<std::string>(const Json& settings, const Json& input)> sample_fn;
  // Rewrites the node's settings just before a run or a scheduled check, from the whole pipeline
  // (the steps wired after it, say); none keeps them.
  std::function<std::optional<Json>(const store::Workflow& pipeline, std::string_view node_id)> transform_fn;
  // The sentence the Ask panel shows for this step in this pipeline.
  std::function<std::optional<std::string>(const store::Workflow& pipeline,
                                           std::string_view node_id)>
      how_it_works_fn;
  std::optional<CheckSchedule> check_schedule;
  // The output field whose text links to what the step wrote.
  std::optional<std::string_view> link_field;
  // One attempt of the step; a type without one "can't run yet".
  RunFunction run_fn;
};

// A new type: every member at its default; "testable" is "describes" for actions and approvals
// and "live" for every other kind.
[[nodiscard]] NodeType new_node_type(std::string_view type_id, std::string_view name,
                                     NodeKind kind);

// A provider, account or service entry of a signed-in family (`family` is both its category and,
// but for services, its provider): what links a family's steps to its accounts.
[[nodiscard]] NodeType family_link_type(std::string_view family, std::string_view type_id,
                                        std::string_view name, NodeKind kind, std::string_view icon,
                                        std::string_view description, std::vector<Port> inputs,
                                        std::vector<Port> outputs,
                                        std::vector<std::string_view> keywords,
                                        std::vector<std::string_view> next);

// One palette category.
struct NodeCategory {
  std::string_view id;
  std::string_view label;
  std::optional<std::string_view> coming;  // announced, not available yet: when it arrives
  std::optional<std::string_view> note;    // shown instead of the category's contents
  friend bool operator==(const NodeCategory&, const NodeCategory&) = default;
};

// The finished catalog: categories in palette order, types in assembly order (the order the user
// interface lists them and lookups find them).
struct Registry {
  std::vector<NodeCategory> categories;
  std::vector<NodeType> types;
};

// The first type with this id, or null.
[[nodiscard]] const NodeType* find_type(const Registry& registry, std::string_view type_id);

}  // namespace talvick::pipelines::registry
