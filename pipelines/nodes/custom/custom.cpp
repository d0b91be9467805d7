/*
 * Defines the single custom.script step: its catalog entry, the check of its settings, the note
 * shown for a test, and the run itself. A run parses the two field lists, checks the incoming
 * fields, hands code, input and limits to the host's sandbox, then checks what came back and
 * merges the listed fields into the input. The field lists are parsed from the settings text each
 * time they are needed, so no state is kept between calls. The settings check, the test note and
 * the run read the lists through the same helper and so agree on their syntax.
 */
#include "pipelines/nodes/custom/custom.h"

#include <fmt/format.h>

#include "core/random.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/planner/code_writer.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::custom {
namespace {

using planner::DeclaredField;
using planner::FieldType;
using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using registry::SchemaParts;

// Works with the default field lists in script_type: it reads text and returns result, so renaming
// either here means changing "text: text" or "result: number" there too. With "  four " as text it
// returns 4, since the length is taken after trimming.
constexpr std::string_view kDefaultSource =
    "// `input` is what the step before passed on.\n"
    "// Return the fields this step adds; later steps use them as {{result}}.\n"
    "export function run(input) {\n"
    "  const text = String(input.text ?? \"\");\n"
    "  return { result: text.trim().length };\n"
    "}\n";


// Tests the JSON kind and converts nothing: the string "3" is not a Number. Any still refuses
// null, so a field that is present but null fails for every type named here.
bool qualifies(const Json& value, FieldType type) {
  switch (type) {
    case FieldType::Text: return value.is_string();
    case FieldType::Number: return value.is_number();
    case FieldType::YesNo: return value.is_boolean();
    case FieldType::List: return value.is_array();
    case FieldType::Object: return value.is_object();
    case FieldType::Any: return !value.is_null();
  }
  // Reached just for a value that no case names; it counts as not matching.
  return false;
}

// A missing key and a value that isn't a string both read as empty text. A step without an
// "inputs" setting therefore parses like one whose list was left blank.
std::string text_of(const Json& settings, const char* key) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<std::vector<DeclaredField>, std::string> fields_of(const Json& settings, const char* key) {
  return planner::parse_field_list(text_of(settings, key));
}

// Gives a whole number from zero up, or nullopt so that the caller keeps its default. 2.0 reads as
// 2, while 1.5, -1 and the string "3" give nullopt.
std::optional<std::uint64_t> whole(const Json& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_number()) return std::nullopt;
  // Asked before is_number_integer, which is also true for unsigned values; reading those as int64
  // would spoil the ones above its maximum.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
  }
  const double d = it->get<double>();
  if (d < 0 || d != static_cast<double>(static_cast<std::uint64_t>(d))) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

// The one way custom_step_run reports a failure, be it a bad setting, a missing field or an error
// from the sandbox. All of them are marked as not worth retrying.
registry::StepFailed failed(std::string message) { return registry::StepFailed{registry::not_retryable(std::move(message))}; }

NodeType script_type() {
  NodeType t = registry::new_node_type("custom.script", "Custom step (sandboxed)", registry::NodeKind::Action);
  t.description =
      "Your own JavaScript, run in Talvick's sandbox: no network, no files unless you allow reading the incoming "
      "file, and limits on time and memory. Write it, paste it, or let the local AI write it from a description. "
      "It adds the fields you list.";
  t.category = "logic";
  t.icon = "code";
  t.summary = "{name}";
  t.inputs = {{"in", "Input", DataKind::Any}};
  t.outputs = {{"out", "With its fields", DataKind::Any}};
  t.suggest_next = {"logic.if", "local.notify.desktop"};
  t.keywords = {"code",  "script",   "javascript", "js",      "custom",  "function",
                "transform", "calculate", "parse", "extract", "regex", "sandbox"};
  // Both names must match what custom_step_run writes: "scriptLog" for the log lines, and "input"
  // as the wrapper for an incoming value that isn't an object.
  t.output_fields = {registry::output_field("scriptLog", FieldKind::List, "What the code logged", "checked 3 rows", true),
                     registry::output_field("input", FieldKind::Text, "What it got, when that wasn't fields", "…", true)};
  t.more_fields = "the fields its code is listed to add (its Adds setting)";
  t.passes_on = true;
  t.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  // The order of the add_setting calls is the order the settings have in the schema, and the
  // CatalogEntry test pins it.
  SchemaParts parts;
  registry::add_setting(parts, "name",
                        {{"type", "string"}, {"title", "Name"}, {"description", "What the step is called on the canvas."},
                         {"maxLength", 80}},
                        "");
  registry::add_setting(parts, "description",
                        {{"type", "string"},
                         {"title", "What it does"},
                         {"description", "In plain words. Write it with the local AI turns this into code."},
                         {"maxLength", 2000},
                         {"format", "textarea"}},
                        "");
  registry::add_setting(parts, "inputs",
                        {{"type", "string"},
                         {"title", "Fields it reads"},
                         {"description",
                          "Name: type pairs, such as text: text, amount: number. The step before must pass them on."},
                         {"maxLength", 1000}},
                        "text: text");
  registry::add_setting(parts, "outputs",
                        {{"type", "string"},
                         {"title", "Fields it adds"},
                         {"description",
                          "Name: type pairs, such as total: number, currency: text. Later steps can use them as {{total}}."},
                         {"maxLength", 1000},
                         {"needed", true}},
                        "result: number");
  registry::add_setting(parts, "readFiles",
                        {{"type", "boolean"},
                         {"title", "Let it read the file the step before passes on"},
                         {"description", "The code reads it through a handle; it can't open any other file."}},
                        false);
  // Given in seconds, whereas custom_limits works in milliseconds. The maximum here and the upper
  // clamp there (10 seconds, 10,000 ms) have to change together.
  registry::add_setting(parts, "timeLimit",
                        {{"type", "integer"},
                         {"title", "Time limit (seconds)"},
                         {"description", "The code is stopped after this long. Empty: 2 seconds."},
                         {"minimum", 1},
                         {"maximum", 10}},
                        2);
  // The range 8 to 64 is repeated as the clamp in custom_limits, which also covers settings that
  // were never held to this schema.
  registry::add_setting(parts, "memoryMb",
                        {{"type", "integer"},
                         {"title", "Memory limit (MB)"},
                         {"description", "The code is stopped if it needs more. Empty: 32 MB."},
                         {"minimum", 8},
                         {"maximum", 64}},
                        32);
  registry::add_setting(parts, "source",
                        {{"type", "string"},
                         {"title", "Code"},
                         {"description",
                          "JavaScript with an exported run(input) that returns the fields it adds. It runs sandboxed: "
                          "no network, no files but the one it's given."},
                         {"maxLength", 50000},
                         {"format", "code"}},
                        std::string(kDefaultSource));
  registry::set_settings(t, std::move(parts));
  // Written after set_settings, so it stands whatever that call puts into the schema.
  t.config_schema["required"] = Json::array({"source"});
  t.run_fn = custom_step_run;
  t.check_fn = custom_step_check;
  t.sample_fn = custom_step_test_note;
  return t;
}

}  // namespace

std::vector<NodeType> custom_catalog() { return {script_type()}; }

// Collects the problems instead of stopping at the first, so a bad input list and a bad output
// list show up together. The source adds at most one.
std::vector<std::string> custom_step_check(const Json& settings) {
  std::vector<std::string> problems;
  const auto source = settings.find("source");
  // Code made up of nothing but white space counts as not written.
  const bool has_source = source != settings.end() && source->is_string() &&
                          !store::trim_unicode_space(source->get<std::string>()).empty();
  if (!has_source) problems.push_back("Write the code (or let the local AI write it)");
  else if (source->get<std::string>().find("run") == std::string::npos)
    problems.push_back("The code must export a run function: export function run(input) { … }");
  if (auto in = fields_of(settings, "inputs"); !in) problems.push_back("Fields it reads: " + in.error());
  // An empty output list is a problem while an empty input list is not: a step may read nothing,
  // but it has to add something.
  if (auto out = fields_of(settings, "outputs"); !out) problems.push_back("Fields it adds: " + out.error());
  else if (out->empty()) problems.push_back("List at least one field it adds");
  return problems;
}

// Looks at names alone, not at kinds. An example that isn't an object lacks all the listed fields.
// A list that can't be parsed gives no names here, because custom_step_check reports that error.
std::vector<std::string> missing_input_fields(const Json& settings, const Json& example) {
  std::vector<std::string> missing;
  auto fields = fields_of(settings, "inputs");
  if (!fields) return missing;
  for (const auto& f : *fields)
    if (!example.is_object() || !example.contains(f.name)) missing.push_back(f.name);
  return missing;
}

std::optional<std::string> custom_step_test_note(const Json& settings, const Json& input) {
  const auto missing = missing_input_fields(settings, input);
  // Null is treated as an input without fields, so all the listed names are noted. A plain value
  // such as a string gets no note.
  if (missing.empty() || !(input.is_null() || input.is_object())) return std::nullopt;
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + ("{{" + name + "}}");
  return "In a run it stops here: the step before doesn't pass on " + names + ".";
}

// Starts from the defaults in CustomLimits and replaces just what the settings give as a whole
// number; out-of-range values are pulled to the nearest bound, not refused.
CustomLimits custom_limits(const Json& settings) {
  CustomLimits limits;
  // The inner min comes before the multiplication so that a huge setting can't overflow 64 bits.
  // 11 becomes 11,000 and is clamped to 10,000; 0 becomes 100.
  if (auto seconds = whole(settings, "timeLimit")) limits.ms = std::clamp<std::uint64_t>(std::min<std::uint64_t>(*seconds, 1'000'000) * 1000, 100, 10'000);
  if (auto mb = whole(settings, "memoryMb")) limits.memory_mb = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*mb, 8, 64));
  // Derived from the clamped time, so it must come after it. 2,000 ms gives 20,000,000,000, the
  // same as the default in the struct.
  limits.fuel = limits.ms * 10'000'000;
  return limits;
}

// Objects without a text "path" are left alone. Otherwise the map gets the handle with the
// home-expanded path, and the object gets the handle, replacing one it already carried.
void offer_input_file(std::map<std::string, std::string>& handles, Json& object) {
  const auto path = object.find("path");
  if (path == object.end() || !path->is_string()) return;
  // The prefix and 16 hex digits make 19 characters, the length the file test expects.
  const std::string handle = "fh_" + core::random_hex(16).substr(0, 16);
  handles[handle] = registry::expand_home(path->get<std::string>()).string();
  object["handle"] = handle;
}

// Parses both lists and checks the input before the sandbox is started, so a bad setting or a
// missing field costs no run.
registry::StepOutcome custom_step_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto inputs = fields_of(settings, "inputs");
  if (!inputs) return failed(inputs.error());
  auto outputs = fields_of(settings, "outputs");
  if (!outputs) return failed(outputs.error());
  for (const auto& f : *inputs) {
    // In the format string four of the five braces on each side are escapes and the fifth pair is
    // the placeholder, so a field named amount prints as {{amount}}.
    if (!input.is_object() || !input.contains(f.name))
      return failed(fmt::format("It reads {{{{{}}}}}, but the step before didn't pass it on.", f.name));
    if (!qualifies(input[f.name], f.type))
      return failed(fmt::format("It reads {{{{{}}}}} as {}, but the step before passed something else.", f.name, planner::field_type_label(f.type)));
  }
  // Compared with true itself, so the string "true" or the number 1 does not open file reading.
  const bool read_files = settings.value("readFiles", Json(false)) == Json(true);
  engine::SandboxRun run;
  run.run = context.run;
  run.node_id = context.node_id;
  // A copy: the handles are added to it below, while the step's own output starts from the
  // untouched input and doesn't carry them.
  run.input = input;
  if (read_files) {
    // A list of files gets one handle for each element that names a path, all collected in the
    // same map.
    if (run.input.is_object()) offer_input_file(run.file_handles, run.input);
    else if (run.input.is_array())
      for (auto& element : run.input)
        if (element.is_object()) offer_input_file(run.file_handles, element);
  }
  const CustomLimits limits = custom_limits(settings);
  run.code = text_of(settings, "source");
  // timeLimit is in milliseconds here, though the step's setting of that name is in seconds.
  run.settings = Json{{"readFiles", read_files}, {"timeLimit", limits.ms}, {"memoryMb", limits.memory_mb}, {"fuel", limits.fuel}};
  auto result = engine::pipeline_host(context).sandbox_run(std::move(run));
  if (!result) return failed(result.error().message.empty() ? "It failed." : result.error().message);

  // The output builds on the input: null becomes {}, an object is kept, and another value is
  // wrapped, so "words" becomes {"input": "words"}.
  Json out = input.is_null() ? Json::object() : input.is_object() ? input : Json{{"input", input}};
  // All listed fields are checked before one is merged. If run() returned something other than an
  // object, the first listed field is reported as not returned.
  for (const auto& f : *outputs) {
    if (!result->output.is_object() || !result->output.contains(f.name))
      return failed(fmt::format("run() didn't return {{{{{}}}}}, which it's listed to add.", f.name));
    if (!qualifies(result->output[f.name], f.type))
      return failed(fmt::format("run() returned {{{{{}}}}}, but not as {} as listed.", f.name, planner::field_type_label(f.type)));
  }
  // Copies the listed fields alone: with result listed, {result: 3, extra: 1} adds just result. A
  // field of the same name in the input is overwritten.
  for (const auto& f : *outputs) out[f.name] = result->output[f.name];
  // Added last, so the log lines win over a field called scriptLog; with nothing logged the key
  // isn't touched.
  if (!result->logs.empty()) out["scriptLog"] = result->logs;
  return registry::StepOutput{std::move(out), "out"};
}

}  // namespace talvick::pipelines::nodes::custom
