// Pipelines as documents: what a pipeline leaves for its receiver to supply (`Need`, held by a
// `Slot` that names the steps it serves), the feed and tag names of feed-window steps
// (`NodeLabels`), the pipeline file (`PipelineFile`) with its saved text and its reading, the
// sorting of a step type's settings into plain ones, pickers and resources, the export of a
// stored pipeline without the user's accounts, resources and secrets, the completion of a
// document's slots, and the import of a file's text into a draft (`PipelineDraft`).
//
// Everything here is pure: no lock, no database, no file. The commands that read files, the
// store and the dialogs are in drafts.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/proposal/kinds.h"
#include "pipelines/registry/secret_text.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::service {

// ---------------------------------------------------------------------------------------------
// Needs

enum class NeedKind : std::uint8_t { Account, WebCredential, McpServer, EmailList, Setting };
// "account", "webCredential", "mcpServer", "emailList", "setting".
[[nodiscard]] std::string_view need_kind_word(NeedKind kind);

// One thing the receiver of a pipeline must supply. Only the members of its kind are used; the
// others stay empty, so that two needs are equal exactly when their kind and their own members
// are.
struct Need {
  NeedKind kind = NeedKind::Account;
  std::string provider;            // account: a provider id such as "google"
  std::string origin;              // webCredential: the site origin
  std::string server_name;         // mcpServer: "serverName"
  std::vector<std::string> tools;  // mcpServer
  std::string list_name;           // emailList: "listName"
  std::string key;                 // setting: the setting's key
  std::string title;               // setting
  std::string hint;                // setting
  std::string placeholder;         // setting
  bool optional = false;           // setting
  friend bool operator==(const Need&, const Need&) = default;
};

[[nodiscard]] Need account_need(std::string provider);
[[nodiscard]] Need web_credential_need(std::string origin);
[[nodiscard]] Need mcp_server_need(std::string server_name, std::vector<std::string> tools);
[[nodiscard]] Need email_list_need(std::string list_name);
[[nodiscard]] Need setting_need(std::string key, std::string title, std::string hint,
                                std::string placeholder, bool optional);

// Appends "kind" and the kind's members, in their declared order, to an object being written.
void write_need_members(core::OrderedJson& object, const Need& need);
// Reads a need from the members of an object (other members are skipped): "kind" first, then
// the kind's members, all required, types strict ("a string", "a boolean", "a sequence").
[[nodiscard]] core::Result<Need> read_need_members(const std::vector<core::JsonMember>& members);
[[nodiscard]] core::Result<Need> read_json(const core::JsonIn& in, std::type_identity<Need>);

// ---------------------------------------------------------------------------------------------
// Slots and feed labels

struct Slot {
  std::string id;
  Need need;
  std::vector<std::string> nodes;  // the ids of the steps the slot fills
  std::uint64_t steps = 0;         // how many steps it affects
  friend bool operator==(const Slot&, const Slot&) = default;
};

struct TagLabel {
  std::string name;
  std::string colour;
  friend bool operator==(const TagLabel&, const TagLabel&) = default;
};

// The feed and the tags a feed-window step names, by name rather than by this computer's ids.
struct NodeLabels {
  std::optional<std::string> feed;
  std::vector<TagLabel> tags;
  friend bool operator==(const NodeLabels&, const NodeLabels&) = default;
};

// Node id → labels, in ascending byte order of the ids.
using FeedLabels = std::map<std::string, NodeLabels>;

// {"id", the need's members, "nodes", "steps"} for each slot.
[[nodiscard]] core::OrderedJson slot_json(const Slot& slot);
// Sets the member "slots" of a pipeline file (or of an export preview).
void write_file_slots(core::OrderedJson& object, const std::vector<Slot>& slots);
// Sets the member "feedLabels": node id → {"feed" (only when set), "tags": [{"name", "colour"}]}.
void feed_labels_to_json(core::OrderedJson& object, const FeedLabels& labels);

// ---------------------------------------------------------------------------------------------
// The pipeline file

inline constexpr std::string_view kPipelineFormat = "talvick.pipeline";
inline constexpr std::string_view kEarlierPipelineFormat = "orvane.pipeline";
inline constexpr std::uint32_t kPipelineFileVersion = 1;
// A file larger than this is not read.
inline constexpr std::size_t kMaxPipelineFileBytes = 1'048'576;
inline constexpr std::string_view kPipelineFileSuffix = ".talvick-pipeline.json";
// The file filter of the open and save dialogs.
inline constexpr std::string_view kPipelineFilterName = "Talvick pipeline";

inline constexpr std::string_view kFileTooBig =
    "That file is too big to be a Talvick pipeline (over 1 MB).";
inline constexpr std::string_view kFileNotText = "That file isn't a Talvick pipeline (not text).";
inline constexpr std::string_view kFileNotJson = "That file isn't a Talvick pipeline (not JSON).";
inline constexpr std::string_view kFileNotPipeline = "That file isn't a Talvick pipeline.";
inline constexpr std::string_view kFileNoVersion = "That pipeline file has no version.";

struct PipelineFile {
  std::string format{kPipelineFormat};
  std::uint32_t version = kPipelineFileVersion;
  std::string talvick;  // the version of the program that wrote it ("orvane" when read too)
  std::string name;
  std::vector<store::Node> nodes;
  std::vector<store::Edge> edges;
  std::vector<Slot> slots;
  FeedLabels feed_labels;  // "feedLabels"
  friend bool operator==(const PipelineFile&, const PipelineFile&) = default;
};

// The document as JSON: its members in declared order, "feedLabels" only when it has entries.
[[nodiscard]] core::OrderedJson pipeline_file_json(const PipelineFile& file);
// The saved text: two blanks of indentation, one member or element per line, no line break at
// the end.
[[nodiscard]] std::string write_pipeline_file(const PipelineFile& file);

// Reads the record from a JSON object. Members no record has are skipped; nodes, positions,
// links, labels and tag labels may also come as arrays of their members' values. The failure is
// the detail text alone ("missing field `edges`", "invalid type: null, expected a sequence").
[[nodiscard]] core::Result<PipelineFile> read_pipeline_file(const core::Json& value);

// The text of a file, tested in order: size, one JSON value, the format, the version, then the
// record ("That pipeline file is damaged ({detail})."). Each failure is the sentence the user
// sees.
[[nodiscard]] core::Result<PipelineFile> read_pipeline_file_text(std::string_view text);

// The name the save dialog offers: every character but letters, digits and blanks becomes "-",
// white space is cut at both ends, "pipeline" when nothing is left, then the file suffix.
[[nodiscard]] std::string pipeline_file_name(std::string_view pipeline_name);

// ---------------------------------------------------------------------------------------------
// Kinds of settings, read from a step type's settings schema

using proposal::is_bound_resource_setting;
using proposal::is_picker_setting;
using proposal::is_resource_setting;
using proposal::setting_format;
using proposal::setting_title;

// ---------------------------------------------------------------------------------------------
// Values as the user reads them

// A text that is not blank (as it is), a non-empty list (its items joined with ", ", texts as
// they are and others as compact JSON), a non-empty object (compact JSON); nothing otherwise.
[[nodiscard]] std::optional<std::string> setting_value_text(const core::Json& value);

using registry::looks_like_secret;

// Texts (also inside lists, at any depth) that are the home folder or lie under it begin with
// "~" instead; objects are left alone. Nothing changes without a home folder of 2 bytes or more.
void replace_home_folder(core::Json& value, std::optional<std::string_view> home);

// ---------------------------------------------------------------------------------------------
// Export

struct FeedCatalogue {
  std::vector<store::NamedFeed> feeds;
  std::vector<store::FeedTag> tags;
};

// A setting value that stays in the file and that the user sees before sharing it.
struct KeptSetting {
  std::string node;
  std::string step;  // the step type's name
  std::string key;
  std::string title;
  std::string value;
  friend bool operator==(const KeptSetting&, const KeptSetting&) = default;
};

struct PipelineExport {
  PipelineFile file;
  std::vector<KeptSetting> kept;
  std::vector<std::string> cleared;  // one note per pick that was taken out
};

struct ExportInputs {
  // The origin of a saved web credential; none when there is no such credential.
  std::function<std::optional<std::string>(const std::string& credential_id)> credential_origin;
  std::optional<std::string> home;  // the user's home folder
  std::string version;              // written as "talvick"
  FeedCatalogue feeds;
};

// The file of a stored pipeline: accounts become account slots, web credentials, MCP servers
// and email lists become slots, picks from accounts are put back to their defaults, feeds and
// tags become labels, home-folder paths lose the folder; refused when a setting or the name
// looks like a key or token, or a step's type is not in the catalog.
[[nodiscard]] core::Result<PipelineExport> export_pipeline_document(
    const store::Workflow& workflow, const registry::Registry& registry,
    const ExportInputs& inputs);

// "kept": [{"node", "step", "key", "title", "value"}…].
[[nodiscard]] core::OrderedJson kept_settings_json(const std::vector<KeptSetting>& kept);

// Puts each (node id, setting key) back to the default of the node's type ("" when the type or
// its default is unknown); pairs naming no node, or nodes whose settings are not an object, are
// skipped.
void clear_exported_settings(PipelineFile& file, const registry::Registry& registry,
                             const std::vector<std::pair<std::string, std::string>>& clear);

// ---------------------------------------------------------------------------------------------
// Completing the slots of a document

// The provider a step type's account comes from: its provider, else its category when it has
// OAuth scopes.
[[nodiscard]] std::optional<std::string> step_account_provider(const registry::NodeType& type);

// Account boxes without a chosen account and in no slot get "new-{provider}" slots.
void add_new_account_slots(const std::vector<store::Node>& nodes,
                           const registry::Registry& registry, std::vector<Slot>& slots);
// Steps set to send to an email list with none chosen share the slot "new-list".
void add_new_list_slots(const std::vector<store::Node>& nodes, const registry::Registry& registry,
                        std::vector<Slot>& slots);
// Sets "steps" of every slot.
void count_slot_steps(const std::vector<store::Node>& nodes, const registry::Registry& registry,
                      std::vector<Slot>& slots);
// The three above, in that order: the needs of a document that come from its nodes.
void collect_draft_needs(const std::vector<store::Node>& nodes, const registry::Registry& registry,
                         std::vector<Slot>& slots);

// ---------------------------------------------------------------------------------------------
// Drafts and the import of a file

// A pipeline offered to the user but not stored yet.
struct PipelineDraft {
  std::string id;  // 32 lower-case hexadecimal characters
  store::Workflow pipeline;
  std::vector<Slot> slots;
  std::vector<std::string> notes;
  std::optional<std::string> template_id;  // the gallery template, "<template>[:<service>]"
  std::optional<std::string> from_app;     // the AI app that suggested it
  FeedLabels labels;
};

// "A {} needs a name.", "A {}'s name can be at most {} characters." and the tag colour check;
// the trimmed name when it passes. The import compares with no saved names.
[[nodiscard]] core::Result<std::string> check_feed_name(std::string_view name);
[[nodiscard]] core::Result<std::string> check_tag(std::string_view name, std::string_view colour);

// The draft of a pipeline file's text (the file tests of read_pipeline_file_text first, then
// "A pipeline can have at most {} nodes."): fresh ids everywhere, unknown step types become
// notes on the canvas, settings taken only where the step type's schema knows and accepts them
// and never when they name the sender's own resources, no accounts, links and slots only where
// they still make sense, the feed labels of feed-window steps, and notes for the user.
enum class ImportMode : std::uint8_t {
  File,      // a file the user opened
  Proposal,  // a document an AI app or the planner proposed: it gets its account boxes
};
[[nodiscard]] core::Result<PipelineDraft> import_pipeline_file(
    std::string_view text, const registry::Registry& registry, std::size_t step_limit,
    ImportMode mode = ImportMode::File);

// Gives every step of a proposed pipeline the account boxes and account link it needs: one
// provider and one account box per provider (above the first step that needs them), a service
// box where a service type serves the step, all with no account chosen.
void add_account_boxes(const registry::Registry& registry, store::Workflow& workflow);

// For a proposed file: every "mcp.tool" step that no slot lists joins the MCP server slot of its
// "serverName" (its tool added to the slot's tools once), or a new slot "mcp-{n}" for that name.
void add_mcp_tool_slots(const std::vector<store::Node>& nodes, std::vector<Slot>& slots);

}  // namespace talvick::pipelines::service
