// The settings-schema builders every catalog function uses: adding a setting with its default and
// its place in the form, the shared "retries", "confirm" and "practice" settings, lists of texts,
// the process-wide store of composed catalog texts, the polling-interval labels, and two questions
// other subsystems ask of the catalog's data (is a scope a Gmail scope; does a setting load its
// choices at run time).
//
// Schemas and defaults are `Json` objects, whose members come out in key order whatever order
// they were added in; the order a settings form shows them in is the schema's "order" array.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::registry {

// What a builder fills while it adds settings one by one.
struct SchemaParts {
  Json properties = Json::object();  // key → property schema
  Json defaults = Json::object();    // key → default value
  std::vector<std::string_view> order;
};

// Puts the property schema and the default under `key` (replacing earlier values of that key) and
// appends the key to the order list. A key added twice is listed twice: callers add each once.
void add_setting(SchemaParts& parts, std::string_view key, Json property, Json default_value);

// Whether the finished schema carries the "order" list (forms of a few canvas-only types show
// their one or two settings without one).
enum class FormOrder { Listed, Omitted };

// Makes the parts the type's "configSchema" ({"type": "object", "properties": …, "order": …}) and
// "defaultConfig".
void set_settings(NodeType& type, SchemaParts parts, FormOrder order = FormOrder::Listed);

// One documented field of a type's output.
[[nodiscard]] OutputField output_field(std::string_view name, FieldKind kind, std::string_view about,
                                       std::string_view example, bool may_be_empty = false);
// The "when" text field the engine derives from the time field `from` as easy-to-read local time
// ("Tue 27 Oct, 14:30"); it may be empty.
[[nodiscard]] OutputField readable_when_field(std::string_view about, std::string_view from);

// "retries": {"type": "integer", "title": "Retries on failure", "minimum": 0, "maximum": 5}, with
// the given default; appended to "order" only when the schema has an "order" array.
void add_retries_setting(Json& schema, Json& defaults, std::uint64_t default_retries);

// "confirm" and "practice" as yes/no settings with the sending node's own titles ("Ask me before
// posting it", "Practice mode: log the comment, post nothing"); defaults true and false; both
// appended to "order" when the schema has one. Their meaning is the confirm-or-practice gate's
// (pipelines/registry/gate.h).
void add_confirm_practice_settings(Json& schema, Json& defaults, std::string_view confirm_title,
                                   std::string_view practice_title);

// A JSON array of the texts, in order.
[[nodiscard]] Json text_list_value(std::span<const std::string_view> texts);
[[nodiscard]] Json text_list_value(std::initializer_list<std::string_view> texts);

// A text equal to `text` that lives until the process ends: one stored copy per distinct text,
// shared by every caller, from any thread.
[[nodiscard]] std::string_view intern_text(std::string text);
// How many distinct texts are kept.
[[nodiscard]] std::size_t interned_text_count();

// The polling-interval values ("1", "2", "5", "10", "15", "30", "60": minutes as texts) and their
// labels ("1 minute", "2 minutes", … "1 hour"), pairwise. A polling trigger's "every" setting uses
// them as its "enum" and "enumLabels", possibly without some leading pairs.
[[nodiscard]] std::span<const std::string_view, 7> poll_interval_values();
[[nodiscard]] std::span<const std::string_view, 7> poll_interval_labels();
// The label of one polling-interval value: "1 minute", "1 hour", else "{value} minutes".
[[nodiscard]] std::string poll_interval_label(std::string_view value);

// A text setting's property: a string with a title, a description when there is one, the longest
// length, and the multi-line field when `textarea`.
[[nodiscard]] Json text_property(std::string_view title, std::string_view description, std::uint64_t max_length,
                                 bool textarea = false);
// A yes/no setting's property.
[[nodiscard]] Json yes_no_property(std::string_view title);

// The members a provider or account entry is made of. These entries carry no settings, functions
// or output fields: they exist to be linked, provider → account → the service's steps.
struct LinkEntry {
  std::string_view type_id;
  std::string_view name;
  std::string_view description;
  std::string_view category;
  std::string_view provider;
  std::vector<std::string_view> keywords;
  std::vector<std::string_view> suggest_next;
};
// A provider entry: icon as given, no inputs, the output "accounts" ("Accounts", account).
[[nodiscard]] NodeType provider_entry(const LinkEntry& entry, std::string_view icon);
// An account entry: icon "account", the input "provider" ("Provider", account) and the given
// output (an account port the next link takes).
[[nodiscard]] NodeType account_entry(const LinkEntry& entry, Port output);

// True exactly when the text is one of the eight OAuth scopes Google publishes for Gmail (whole
// text, letter case and spaces included).
[[nodiscard]] bool is_gmail_scope(std::string_view scope);

// True when a property schema takes its options at run time: it has an "x-choices" member
// (whatever its value), or a "format" naming one of the run-time choosers ("mcpTool",
// "driveFiles", "mcpServer", "slackChannel", "asanaProject", "asanaSection", "discordChannel",
// "asanaWorkspace"). False for anything that is not an object.
[[nodiscard]] bool has_remote_choices(const Json& property);

}  // namespace talvick::pipelines::registry
