/*
 * Turns a user's description and field lists into the prompt for a small JavaScript module, then
 * handles what comes back. Both field lists go through parse_field_list: write_step_prompt prints
 * the result into the user text, and placeholder_input builds an input object of empty values from
 * the same syntax. extract_script_source cuts the module out of an answer, and module_broken sorts
 * the text of a failed run. The functions share no state, so a caller that wants a second attempt
 * passes the earlier script and its error back in.
 */
#include "pipelines/planner/code_writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "pipelines/planner/text.h"

namespace talvick::pipelines::planner {
namespace {

// Other code here leans on this wording: extract_script_source cuts at the ``` fence that is asked
// for, and module_broken looks for a complaint about the missing run function. Change them
// together.
constexpr std::string_view kWriterRules =
    "You write one small JavaScript module for a sandboxed automation step. Rules: export exactly "
    "one function, `export function run(input) { ... }`, that returns a plain object with exactly "
    "the listed output fields and types. `input` is a plain object with the listed input fields. "
    "No imports, no require, no network, no timers, no DOM, no Node.js APIs. Available globals: "
    "log(...values) to explain what happened, and the standard JavaScript built-ins (String, "
    "Number, Math, JSON, RegExp, Date, Array, Object). Handle missing or odd values without "
    "throwing where you can. Keep it short and readable, with a comment or two. Answer with only "
    "the module, in one ```js code block.";

// Starts with a space because it is appended straight to the end of the rules above.
constexpr std::string_view kReadFilesRule =
    " This step may read the incoming file: `files.read(input)` (pass the whole input object) "
    "returns its text (UTF-8, up to 1 MB) and throws if it can't be read. It can't read any other "
    "file.";


// Line feeds are not trimmed because the caller has already split on them. The carriage return is,
// so a list with Windows line ends parses like any other.
std::string_view ascii_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// parse_field_list accepts these labels as type names, so a label shown to the user can be typed
// back in.
std::string_view field_type_label(FieldType type) {
  switch (type) {
    case FieldType::Text: return "text";
    case FieldType::Number: return "number";
    case FieldType::YesNo: return "yes/no";
    case FieldType::List: return "list";
    case FieldType::Object: return "object";
    case FieldType::Any: return "any";
  }
  return "any";
}

// The first bad piece ends the parse with a message for the user. Empty pieces are skipped, so a
// trailing comma or a blank line is fine and an empty text gives an empty list, not an error.
std::expected<std::vector<DeclaredField>, std::string> parse_field_list(std::string_view text) {
  std::vector<DeclaredField> out;
  std::size_t start = 0;
  // The comparison is <= so that start can sit at the very end, and the last piece sets it one
  // past the end to stop. For "a,b" start goes 0, 2, 4, and 4 is past the size of 3.
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of(",\n", start);
    const std::string_view piece =
        ascii_trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (piece.empty()) continue;
    const auto colon = piece.find(':');
    const std::string_view name = ascii_trim(piece.substr(0, colon));
    // A piece without a colon has no type and falls through to Any below, so "note" alone is a
    // valid field.
    const std::string_view type = colon == std::string_view::npos ? "" : ascii_trim(piece.substr(colon + 1));
    // The empty test must come first, since name[0] is read right after it. The limit of 60 counts
    // bytes, which equal characters here because the accepted set is plain ASCII.
    const bool name_ok =
        !name.empty() && name.size() <= 60 &&
        ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_') &&
        std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    if (!name_ok)
      return std::unexpected(
          fmt::format("“{}” isn't a field name (letters, digits and _; starting with a letter)", name));
    const std::string lower = lower_ascii(type);
    FieldType t;
    if (lower == "text" || lower == "string")
      t = FieldType::Text;
    else if (lower == "number")
      t = FieldType::Number;
    else if (lower == "yes/no" || lower == "bool" || lower == "boolean")
      t = FieldType::YesNo;
    else if (lower == "list" || lower == "array")
      t = FieldType::List;
    else if (lower == "object")
      t = FieldType::Object;
    else if (lower == "any" || lower.empty())
      t = FieldType::Any;
    else
      return std::unexpected(
          fmt::format("“{}” isn't a type: use text, number, yes/no, list, object or any", type));
    // Names are compared exactly, so "Id" and "id" may stand in one list.
    if (std::any_of(out.begin(), out.end(), [&](const DeclaredField& f) { return f.name == name; }))
      return std::unexpected(fmt::format("“{}” is listed twice", name));
    out.push_back({std::string(name), t});
  }
  return out;
}

std::string field_list_text(const std::vector<DeclaredField>& fields) {
  if (fields.empty()) return "(none)";
  std::vector<std::string> parts;
  for (const auto& f : fields) parts.push_back(fmt::format("{} ({})", f.name, field_type_label(f.type)));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Problems come back one at a time, in the order description, input fields, output fields. The
// inputs may be empty and then read "(none)", but at least one output field is required.
std::expected<WritePrompt, std::string> write_step_prompt(std::string_view description,
                                                          std::string_view inputs,
                                                          std::string_view outputs, bool read_files,
                                                          const std::optional<EarlierAttempt>& earlier) {
  const std::string_view trimmed = trim_text(description);
  if (trimmed.empty()) return std::unexpected(std::string("Describe what the step should do first."));
  auto in = parse_field_list(inputs);
  // The parser doesn't know which list it was given, so the prefix tells the user where to look.
  if (!in) return std::unexpected(fmt::format("Fields it reads: {}", in.error()));
  auto out = parse_field_list(outputs);
  if (!out) return std::unexpected(fmt::format("Fields it adds: {}", out.error()));
  if (out->empty()) return std::unexpected(std::string("List at least one field it adds first."));
  WritePrompt prompt;
  prompt.user = fmt::format("What the step does: {}\n\nInput fields: {}\nOutput fields: {}",
                            cut_text(trimmed, 2000), field_list_text(*in), field_list_text(*out));
  // The caps of 500 and 8000 keep a long error or script from swelling the prompt.
  if (earlier)
    prompt.user += fmt::format("\n\nYour last code failed with: {}\nFix it. The last code was:\n{}",
                               cut_text(earlier->problem, 500), cut_text(earlier->script, 8000));
  prompt.system = std::string(kWriterRules);
  if (read_files) prompt.system += kReadFilesRule;
  return prompt;
}

std::optional<std::string> extract_script_source(const core::Json& answer) {
  std::string text;
  if (answer.is_string())
    text = answer.get<std::string>();
  else if (answer.is_object() && answer.contains("source") && answer["source"].is_string())
    text = answer["source"].get<std::string>();
  else
    return std::nullopt;
  std::string_view body = trim_text(text);
  // Anything before the first fence is dropped, and so is the rest of the fence's own line, such
  // as the "js" label. Without a closing fence the module runs to the end of the answer; without
  // any fence the whole answer is taken as code.
  if (const auto fence = body.find("```"); fence != std::string_view::npos) {
    const auto line_end = body.find('\n', fence);
    if (line_end == std::string_view::npos) return std::nullopt;
    body = body.substr(line_end + 1);
    if (const auto close = body.find("```"); close != std::string_view::npos) body = body.substr(0, close);
  }
  body = trim_text(body);
  if (body.empty() || body.size() > 50'000) return std::nullopt;
  return std::string(body) + "\n";
}

core::Json placeholder_input(std::string_view inputs) {
  core::Json input = core::Json::object();
  auto fields = parse_field_list(inputs);
  // A list that doesn't parse gives an empty object here; write_step_prompt is where the user gets
  // the message.
  if (!fields) return input;
  for (const auto& f : *fields) {
    switch (f.type) {
      case FieldType::Text: input[f.name] = ""; break;
      case FieldType::Number: input[f.name] = 0; break;
      case FieldType::YesNo: input[f.name] = false; break;
      case FieldType::List: input[f.name] = core::Json::array(); break;
      // Object and Any share this branch, so an untyped field is tried with an empty object.
      default: input[f.name] = core::Json::object(); break;
    }
  }
  return input;
}

// A case-sensitive search for phrases anywhere in the text. A failure with none of them, such as
// an error thrown while the module runs, gives false.
bool module_broken(std::string_view failure) {
  for (std::string_view word : {"SyntaxError", "export a run function", "unexpected token", "expecting",
                                "could not load module"})
    if (failure.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace talvick::pipelines::planner
