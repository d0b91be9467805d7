// Asana's task steps (create, update, complete, subtask, move to a section), and the task fields they read from the settings.
#include <algorithm>

#include <fmt/format.h>

#include "core/local_time.h"
#include "core/text.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/asana/actions.h"
#include "pipelines/nodes/asana/asana.h"
#include "pipelines/registry/gate.h"
#include "pipelines/store/template.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::asana {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

// Runs the Asana steps that change something: update, add a subtask, move to a section, create and
// complete. Each follows the same order: check account and settings, put a preview before the
// confirmation gate, stop if the gate has finished the step, and only then send the change. Where
// the approved card holds task fields, they are read back from it and checked again, so the
// request carries what was approved. The shared field functions turn plain texts into Asana's
// members and are used on both sides of the gate.
constexpr std::string_view kTaskFields =
    "name,notes,completed,completed_at,due_on,due_at,assignee.name,permalink_url,created_at,modified_at,"
    "memberships.project.name,memberships.section.name,parent.name,workspace.name";

// Missing key, wrong type and an object that isn't one all give empty text, so callers need to
// handle only the blank case.
std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A final failure as a step outcome. error() below makes the same kind of error for the functions
// that return std::expected.
StepOutcome plain(std::string message) { return StepFailed{registry::not_retryable(std::move(message))}; }

// The byte sizes differ only if something was dropped, so a text that fits gets no mark. The "…"
// comes on top of the n kept.
std::string cut(std::string_view text, std::size_t n) {
  std::string out = core::truncate_chars(text, n);
  if (out.size() < text.size()) out += "…";
  return out;
}

registry::StepError error(std::string message) { return registry::not_retryable(std::move(message)); }

// Empty text is refused, so a blank id can't pass as digits.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Asks for kTaskFields with each call, so the answer holds the members the step's output is built
// from. The body is JSON in all cases; a GET has to replace it afterwards, as the update step
// does.
engine::ApiRequest request(std::string method, std::string path, Json body) {
  engine::ApiRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = {{"opt_fields", std::string(kTaskFields)}};
  r.body = engine::JsonBody{std::move(body)};
  return r;
}

// Unicode white space and the C0, DEL and C1 control characters, in UTF-8.
bool has_space_or_control(std::string_view text) {
  // Going byte by byte works in valid UTF-8, since the lead bytes tested below never occur as the
  // second or third byte of a character.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u <= 0x20 || u == 0x7F) return true;
    // Gives 0 past the end, so a sequence cut off at the end of the text causes no read beyond it.
    const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (u == 0xC2 && at(1) >= 0x80 && at(1) <= 0xA0) return true;                    // C1, NBSP
    if (u == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return true;                    // ogham space
    // E2 80 80 to E2 80 8A are the spaces U+2000 to U+200A. A8 and A9 are the line and paragraph
    // separators, AF the narrow no-break space.
    if (u == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
      return true;                                                                   // spaces, separators
    if (u == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return true;                    // medium math space
    if (u == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return true;                    // ideographic space
  }
  return false;
}

constexpr std::string_view kNoAccount =
    "Choose an account in this step's settings, or put it after an Asana trigger.";
constexpr std::string_view kNothingToChange = "Nothing to change: fill in at least one field.";

// An absent account and an empty one are treated alike. Past this check the steps may use
// *context.account freely.
bool no_account(const registry::StepContext& context) { return !context.account || context.account->empty(); }

// Asana wraps its answers in "data". contains has to come first, because [] on a const JSON object
// needs the key to exist; without it the result is null.
Json task_of(const Json& answer) {
  return answer.is_object() && answer.contains("data") ? answer["data"] : Json();
}

// The function owns its copy of the link, so it can be called after the step's own strings are
// gone. It ignores the card it is given: these links don't follow later edits.
registry::LinkMaker fixed_link(std::string link) {
  return std::make_shared<const std::function<std::string(const Json&)>>(
      [link = std::move(link)](const Json&) { return link; });
}

registry::GateAsk task_ask(std::string title, std::string message, Json data) {
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = std::move(title);
  ask.message = std::move(message);
  ask.data = std::move(data);
  return ask;
}

}  // namespace

// Templates are filled first and trimmed after, since a field can bring its own blanks. The notes
// aren't trimmed, so indents and line breaks in them survive.
AsanaTaskFields asana_task_fields(const Json& settings, const Json& input) {
  auto rendered = [&](const char* key) { return store::render_template(text_of(settings, key), input); };
  return {std::string(core::trim(rendered("name"))), rendered("notes"), std::string(core::trim(rendered("due"))),
          std::string(core::trim(rendered("assignee")))};
}

// The keys must match those asana_task_fields_from_preview reads: the two functions are the way to
// the confirmation card and back.
Json asana_task_preview(const AsanaTaskFields& f) {
  return {{"name", f.name}, {"notes", f.notes}, {"due", f.due}, {"assignee", f.assignee}};
}

// Reads the texts as they are and renders no templates, so braces that came from a field's value
// aren't filled in a second time. A missing or null member becomes empty text.
AsanaTaskFields asana_task_fields_from_preview(const Json& data) {
  return {std::string(core::trim(text_of(data, "name"))), text_of(data, "notes"),
          std::string(core::trim(text_of(data, "due"))), std::string(core::trim(text_of(data, "assignee")))};
}

// Gives at most one member: none for blank text, due_on for a date, due_at for a date with a time.
// "2026-10-20" becomes due_on 2026-10-20; with 17:00 and an offset of 120 minutes it becomes
// due_at 2026-10-20T17:00:00+02:00.
std::expected<Json, registry::StepError> asana_due_members(std::string_view due) {
  const std::string text(core::trim(due));
  // An empty object and not an error, as the due date is optional and callers go on adding members
  // to this result.
  if (text.empty()) return Json::object();
  auto parts = core::parse_datetime_parts(text);
  if (!parts)
    return std::unexpected(error(fmt::format(
        "“{}” isn't a due date Talvick understands. Use 2026-10-20, or 2026-10-20 17:00.", text)));
  const core::LocalDateTime& f = parts->fields;
  const std::string day = fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day);
  // A plain date leaves here without any offset, so no time zone can shift its day.
  if (parts->kind == core::DateTimeKind::Date) return Json{{"due_on", day}};
  std::int32_t offset = parts->offset_minutes;
  if (parts->kind != core::DateTimeKind::ZonedDateTime) {
    // A time without a zone is local time, at the zone's offset on that date.
    const std::int64_t as_utc =
        core::days_from_civil(f.year, f.month, f.day) * 86'400'000 +
        (static_cast<std::int64_t>(f.hour) * 3600 + f.minute * 60 + f.second) * 1000;
    // The wall clock read as if it were UTC, less the real UTC time, is the offset. For 17:00
    // local that is 15:00 UTC the difference is 7,200,000 ms, and divided by 60,000 that makes 120
    // minutes.
    offset = static_cast<std::int32_t>((as_utc - core::local_to_utc_ms(f)) / 60'000);
  }
  // The sign is kept apart because division would spoil it: -330 gives size 330 and "-05:30", and
  // -30 gives "-00:30", where -30 / 60 alone is 0 and loses the minus.
  const char sign = offset < 0 ? '-' : '+';
  const std::int32_t size = offset < 0 ? -offset : offset;
  return Json{{"due_at", fmt::format("{}T{:02}:{:02}:{:02}{}{:02}:{:02}", day, f.hour, f.minute, f.second, sign,
                                     size / 60, size % 60)}};
}

// Three results: an error for text that can't be used, an empty optional for "no assignee given",
// or the value to send.
std::expected<std::optional<std::string>, registry::StepError> asana_assignee_value(std::string_view assignee) {
  const std::string text(core::trim(assignee));
  if (text.empty()) return std::optional<std::string>{};
  // Setting bit 0x20 lowers an ASCII letter, so "ME", "Me" and "mE" all match and go out as "me".
  if (text.size() == 2 && (text[0] | 0x20) == 'm' && (text[1] | 0x20) == 'e') return std::optional<std::string>{"me"};
  // Digits alone are passed on as they are, the form of an Asana user id.
  if (is_digits(text)) return std::optional<std::string>{text};
  const bool clean = !has_space_or_control(text);
  if (clean && text.find('@') != std::string::npos && text.find('.') != std::string::npos)
    return std::optional<std::string>{text};
  return std::unexpected(
      error(fmt::format("“{}” isn't an assignee: use me, an email address, or leave it empty.", text)));
}

// Builds the members for a new task or subtask. Steps call it before the gate, so the user isn't
// asked about a task that can't be made, and again on the approved fields, which may differ.
std::expected<Json, registry::StepError> asana_new_task_data(const AsanaTaskFields& f) {
  if (f.name.empty()) return std::unexpected(error("The task needs a name."));
  auto due = asana_due_members(f.due);
  if (!due) return std::unexpected(std::move(due.error()));
  // Starts from the due members, so an absent due date simply adds nothing.
  Json data = *due;
  data["name"] = cut(f.name, 1000);
  // Blank notes are left out, but notes with words go out untrimmed.
  if (!core::trim(f.notes).empty()) data["notes"] = cut(f.notes, 60000);
  auto assignee = asana_assignee_value(f.assignee);
  if (!assignee) return std::unexpected(std::move(assignee.error()));
  // The outer * opens the checked result, the inner one the optional; without an assignee the
  // member is left out.
  if (*assignee) data["assignee"] = **assignee;
  return data;
}

// Unlike a new task, a blank name is no error here: a blank field means "leave as it is", so this
// can't clear a field. Notes go to the task when `replace` is set, else to a comment: with only
// the notes "Done" and no replace, data is empty and comment is "Done".
std::expected<AsanaTaskChanges, registry::StepError> asana_task_changes(bool replace, const AsanaTaskFields& f) {
  auto due = asana_due_members(f.due);
  if (!due) return std::unexpected(std::move(due.error()));
  AsanaTaskChanges out{*due, std::nullopt};
  if (!f.name.empty()) out.data["name"] = cut(f.name, 1000);
  if (!core::trim(f.notes).empty()) {
    std::string notes = cut(f.notes, 60000);
    if (replace)
      out.data["notes"] = std::move(notes);
    else
      out.comment = std::move(notes);
  }
  auto assignee = asana_assignee_value(f.assignee);
  if (!assignee) return std::unexpected(std::move(assignee.error()));
  if (*assignee) out.data["assignee"] = **assignee;
  return out;
}

// May send two requests: the change to the task, then the comment. The task's id is fixed before
// the gate, so editing "task" on the card doesn't redirect the change.
StepOutcome asana_update_task_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (no_account(context)) return plain(std::string(kNoAccount));
  auto gid = asana_step_task_gid(settings, input);
  if (!gid) return StepFailed{std::move(gid.error())};
  // Only a JSON true counts. The text "true" or a missing setting means the notes are posted as a
  // comment and the description stays.
  const bool replace = settings.is_object() && settings.contains("replaceDescription") &&
                       settings["replaceDescription"] == Json(true);
  const AsanaTaskFields fields = asana_task_fields(settings, input);
  auto checked = asana_task_changes(replace, fields);
  if (!checked) return StepFailed{std::move(checked.error())};
  // Stops before the gate, so nobody is asked to approve a change that does nothing.
  if (checked->data.empty() && !checked->comment) return plain(std::string(kNothingToChange));

  Json preview = asana_task_preview(fields);
  // The card shows the text under the name of what will happen to it. The copy has to come before
  // the erase.
  if (!replace) {
    preview["comment"] = preview["notes"];
    preview.erase("notes");
  }
  preview["task"] = *gid;
  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask = task_ask("Change this Asana task?", "Task " + *gid, std::move(preview));
  ask.link = fixed_link(asana_task_link(*gid, trackers::task_refs_from_input(settings, "task", input)));
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // Finished means the gate has already settled the outcome, so nothing below may run and no
  // change is sent.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  Json approved = std::get<registry::Proceed>(decided).data();
  // Makes sure the key lookups and the assignment below work on an object; the fields then count
  // as blank.
  if (!approved.is_object()) approved = Json::object();
  // Undoes the renaming above, since the reader looks for "notes". A comment removed from the card
  // becomes null, which reads as blank.
  if (!replace) approved["notes"] = approved.contains("comment") ? approved["comment"] : Json();
  auto changes = asana_task_changes(replace, asana_task_fields_from_preview(approved));
  if (!changes) return StepFailed{std::move(changes.error())};
  // Needed a second time: the approved card can be blank although the settings weren't.
  if (changes->data.empty() && !changes->comment) return plain(std::string(kNothingToChange));

  // With only a comment to post there is nothing to PUT, but the output still needs the task, so
  // it is fetched.
  engine::ApiRequest change = changes->data.empty() ? request("GET", "tasks/" + *gid, nullptr)
                                                    : request("PUT", "tasks/" + *gid, {{"data", changes->data}});
  // request() wraps any body as JSON, even null, so the GET gets its empty body here.
  if (changes->data.empty()) change.body = engine::NoBody{};
  auto answer = engine::call_service_json(host, *context.account, std::move(change));
  if (!answer) return StepFailed{engine::step_error_from_api(std::move(answer.error()))};
  Json out = asana_task_item(task_of(*answer), "updated");
  // Comes after the task change, so when the comment fails, the new name, date or assignee is
  // already in Asana.
  if (changes->comment) {
    engine::ApiRequest post;
    post.method = "POST";
    post.path = "tasks/" + *gid + "/stories";
    post.body = engine::JsonBody{Json{{"data", {{"text", *changes->comment}}}}};
    auto story = engine::call_service_json(host, *context.account, std::move(post));
    // In these steps, calls that create a task or a comment report through send_error_from_api;
    // reads, PUTs and section moves use step_error_from_api. Sending a create again would add a
    // second one.
    if (!story) return StepFailed{engine::send_error_from_api(std::move(story.error()))};
    const Json posted = task_of(*story);
    const Json story_gid = posted.is_object() && posted.contains("gid") ? posted["gid"] : Json();
    // Without a text id there is nothing to remember; the output then carries null or the odd
    // value as its gid.
    if (story_gid.is_string())
      trackers::remember_own_comment(host, "asana", *context.account, story_gid.get<std::string>());
    out["comment"] = {{"gid", story_gid}, {"text", *changes->comment}};
  }
  return StepOutput{std::move(out), {}};
}

// Same path as the create step, but the parent task takes the place of project and workspace.
StepOutcome asana_add_subtask_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (no_account(context)) return plain(std::string(kNoAccount));
  auto parent = asana_step_task_gid(settings, input);
  if (!parent) return StepFailed{std::move(parent.error())};
  const AsanaTaskFields fields = asana_task_fields(settings, input);
  if (auto checked = asana_new_task_data(fields); !checked) return StepFailed{std::move(checked.error())};
  Json preview = asana_task_preview(fields);
  // For the card only: the request uses the parent found before the gate, and the approved data is
  // read just for name, notes, due and assignee.
  preview["parent"] = *parent;
  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask = task_ask("Add this subtask in Asana?", cut(fields.name, 120), std::move(preview));
  ask.link = fixed_link(asana_task_link(*parent, trackers::task_refs_from_input(settings, "task", input)));
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // Checks again what was approved: a name emptied on the card fails here, before anything is
  // created.
  auto data = asana_new_task_data(asana_task_fields_from_preview(std::get<registry::Proceed>(decided).data()));
  if (!data) return StepFailed{std::move(data.error())};
  auto created = engine::call_service_json(host, *context.account,
                                           request("POST", "tasks/" + *parent + "/subtasks", {{"data", *data}}));
  if (!created) return StepFailed{engine::send_error_from_api(std::move(created.error()))};
  return StepOutput{asana_task_item(task_of(*created), "created"), {}};
}

StepOutcome asana_move_to_section_run(const registry::StepContext& context, const Json& settings,
                                      const Json& input) {
  if (no_account(context)) return plain(std::string(kNoAccount));
  auto gid = asana_step_task_gid(settings, input);
  if (!gid) return StepFailed{std::move(gid.error())};
  // The section reaches the path only as digits.
  const std::string section(core::trim(text_of(settings, "section")));
  if (!is_digits(section)) return plain("Choose a section in this step's settings.");
  // Comes from the input item and serves only the question; the move itself uses the two ids.
  const std::string name = text_of(input, "name");
  const std::string section_name = text_of(settings, "sectionName");
  // Falls back to the ids where names are missing: task 12 and section 34 without names read "Task
  // 12 → 34".
  const std::string detail = (name.empty() ? "Task " + *gid : cut(name, 80)) + " → " +
                             (section_name.empty() ? section : section_name);
  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask =
      task_ask("Move this Asana task?", detail, {{"task", *gid}, {"name", name}, {"section", section_name}});
  ask.link = fixed_link(asana_task_link(*gid, trackers::task_refs_from_input(settings, "task", input)));
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  // Only yes or no counts here: the approved data isn't read back, so edits on the card don't
  // change the task or the section.
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  engine::ApiRequest add;
  add.method = "POST";
  add.path = "sections/" + section + "/addTask";
  add.body = engine::JsonBody{Json{{"data", {{"task", *gid}}}}};
  auto added = engine::call_service_json(host, *context.account, std::move(add));
  if (!added) return StepFailed{engine::step_error_from_api(std::move(added.error()))};
  // The answer to the move isn't used. The task is read again afterwards, so the output shows it
  // in its new section.
  auto task = asana_get_task(host, *context.account, *gid);
  if (!task) return StepFailed{engine::step_error_from_api(std::move(task.error()))};
  return StepOutput{asana_task_item(*task, "updated"), {}};
}

// Creates the task with one request and, if a section is set, places it there with a second.
// Project and section come from the settings, not from the approved card.
StepOutcome asana_create_task_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty())
    return plain("Choose an account in this step's settings, or put it after an Asana trigger.");
  const AsanaTaskFields fields = asana_task_fields(settings, input);
  if (auto checked = asana_new_task_data(fields); !checked) return StepFailed{std::move(checked.error())};
  // Without a usable project this is empty, and the task goes to a workspace instead.
  const std::optional<std::string> project = parse_asana_task_ref(text_of(settings, "project"), "project");
  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "Create this Asana task?";
  ask.message = cut(fields.name, 120);
  ask.data = asana_task_preview(fields);
  // The project's name is for the reader; the request uses the id taken from the settings above.
  ask.data["project"] = text_of(settings, "projectName");
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  auto data = asana_new_task_data(asana_task_fields_from_preview(std::get<registry::Proceed>(decided).data()));
  if (!data) return StepFailed{std::move(data.error())};
  // Asana needs to know where a task without a parent belongs, so exactly one of projects and
  // workspace is set. The workspace is looked up only here, after the approval and only if no
  // project is given.
  if (project) {
    (*data)["projects"] = Json::array({*project});
  } else {
    auto workspace = asana_workspace_gid(host, *context.account, settings);
    if (!workspace) return StepFailed{std::move(workspace.error())};
    (*data)["workspace"] = *workspace;
  }
  auto created = engine::call_service_json(host, *context.account, request("POST", "tasks", {{"data", *data}}));
  if (!created) return StepFailed{engine::send_error_from_api(std::move(created.error()))};
  const Json task = created->is_object() && created->contains("data") ? (*created)["data"] : Json();
  const std::string gid = text_of(task, "gid");
  const std::string section(core::trim(text_of(settings, "section")));
  // A section belongs to a project, so it is ignored without one. The id of the new task is needed
  // too, which is why this can't be part of the first request.
  if (!gid.empty() && project && !section.empty()) {
    // The section reaches the path only as digits.
    if (!is_digits(section)) return plain("Choose a section in this step's settings.");
    engine::ApiRequest add;
    add.method = "POST";
    add.path = "sections/" + section + "/addTask";
    add.body = engine::JsonBody{Json{{"data", {{"task", gid}}}}};
    auto added = engine::call_service_json(host, *context.account, std::move(add));
    if (!added) return StepFailed{engine::step_error_from_api(std::move(added.error()))};
  }
  return StepOutput{asana_task_item(task, "created"), {}};
}

// Looks at the setting before templates are filled: "{{subject}}" passes although it may render to
// nothing. That case is caught by asana_new_task_data when the step runs.
std::vector<std::string> asana_create_task_check(const Json& settings) {
  if (core::trim(text_of(settings, "name")).empty()) return {"Name is empty"};
  return {};
}

// The one step here that takes its task from the approved card, so the user can point it at
// another task before approving.
StepOutcome asana_complete_task_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty())
    return plain("Choose an account in this step's settings, or put it after an Asana trigger.");
  auto gid = asana_step_task_gid(settings, input);
  if (!gid) return StepFailed{std::move(gid.error())};
  const std::string name = text_of(input, "name");
  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "Mark this Asana task complete?";
  ask.message = name.empty() ? "Task " + *gid : cut(name, 120);
  ask.data = {{"task", *gid}, {"name", name}};
  const std::vector<std::string> refs = trackers::task_refs_from_input(settings, "task", input);
  // Worked out anew from the card, so the link follows when "task" is edited there. The lambda
  // holds copies of the id and the refs, since it may be called after this function's locals are
  // gone.
  ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
      [fallback = *gid, refs](const Json& card) {
        const std::string shown = text_of(card, "task");
        const std::string target = parse_asana_task_ref(shown, "task").value_or(fallback);
        // What the card shows comes first, ahead of the refs found in the input.
        std::vector<std::string> links = {shown};
        links.insert(links.end(), refs.begin(), refs.end());
        return asana_task_link(target, links);
      });
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // The same rule as in the link above, so the task completed is the one the card linked to: text
  // that can't be read as a task falls back to the id found before the gate.
  const std::string target =
      parse_asana_task_ref(text_of(std::get<registry::Proceed>(decided).data(), "task"), "task").value_or(*gid);
  // Sets a state and creates nothing, so sending it again for a completed task leaves it
  // completed.
  auto done = engine::call_service_json(host, *context.account,
                                        request("PUT", "tasks/" + target, {{"data", {{"completed", true}}}}));
  if (!done) return StepFailed{engine::step_error_from_api(std::move(done.error()))};
  const Json task = done->is_object() && done->contains("data") ? (*done)["data"] : Json();
  return StepOutput{asana_task_item(task, "completed"), {}};
}

}  // namespace talvick::pipelines::nodes::asana
