/*
 * Node descriptions for this computer's triggers and actions are built here as data: each builder
 * fills a NodeType with its texts, settings form, output fields and any check hooks. local_catalog
 * and machine_catalog collect them and hand the lists to the attach functions. The schedule
 * functions turn settings into a check period in milliseconds, and no value means there is no
 * period to check at. Watchers are registered under the same ids as the nodes, and the daily one
 * keeps the last day it dealt with, so it must live as long as its trigger runs.
 */
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/local_time.h"
#include "pipelines/nodes/local/desktop.h"
#include "pipelines/nodes/local/files.h"
#include "pipelines/nodes/local/folder_watch.h"
#include "pipelines/nodes/local/local.h"
#include "pipelines/nodes/local/machine.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::local {
namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::OutputField;
using registry::SchemaParts;
using registry::Testable;

// Examples are always given as text, also for numbers and times. `may_be_empty` marks fields a
// later step can't count on.
OutputField field(std::string_view name, FieldKind kind, std::string_view about,
                  std::string_view example, bool may_be_empty = false) {
  return registry::output_field(name, kind, about, example, may_be_empty);
}

// `from` is the name of the time field this is the readable form of, so it must match a field in
// the same list.
OutputField when_field(std::string_view about, std::string_view from) {
  return registry::readable_when_field(about, from);
}

// Shared by the folder watcher and the move, read and write steps, so {{path}} or {{name}} means
// the same after any of them. Renaming a field here changes all four.
std::vector<OutputField> file_fields() {
  return {
      field("path", FieldKind::Text, "The file's full path", "/Users/zir/Downloads/report.pdf"),
      field("name", FieldKind::Text, "The file's name", "report.pdf"),
      field("stem", FieldKind::Text, "The name without its extension", "report"),
      field("ext", FieldKind::Text, "The extension, lowercase", "pdf", true),
      field("folder", FieldKind::Text, "The folder it's in", "/Users/zir/Downloads"),
      field("size", FieldKind::Number, "Its size in bytes", "48211"),
      field("change", FieldKind::Text, "What happened: added, changed, removed", "added"),
      field("detectedAt", FieldKind::Time, "When Talvick saw it (ms since 1970)", "1793100600000"),
      when_field("When Talvick saw it, easy to read", "detectedAt"),
  };
}

// Keys without a value are left out entirely, since a null maxLength would not be valid in a
// schema.
Json text_prop(std::string_view title, std::optional<std::string_view> description,
               std::optional<int> max_length) {
  Json p = {{"type", "string"}, {"title", title}};
  if (description) p["description"] = *description;
  if (max_length) p["maxLength"] = *max_length;
  return p;
}

// Both bounds are themselves allowed values.
Json int_prop(std::string_view title, std::string_view description, int min, int max) {
  return {{"type", "integer"}, {"title", title}, {"description", description},
          {"minimum", min},    {"maximum", max}};
}

// Values and labels are paired by position, so both lists need the same length and order. The
// value is what gets stored and compared in code; the label is only shown.
Json choice_prop(std::string_view title, std::string_view description,
                 std::initializer_list<std::string_view> values,
                 std::initializer_list<std::string_view> labels) {
  return {{"type", "string"},
          {"title", title},
          {"description", description},
          {"enum", registry::text_list_value(values)},
          {"enumLabels", registry::text_list_value(labels)}};
}

// Moves the collected settings into the node, then writes `required` straight into its schema. An
// empty list leaves the key out, as for the read and feed steps, where every setting is optional.
void finish(NodeType& t, SchemaParts parts, std::initializer_list<std::string_view> required,
            registry::FormOrder order = registry::FormOrder::Listed) {
  set_settings(t, std::move(parts), order);
  if (required.size() > 0) t.config_schema["required"] = registry::text_list_value(required);
}

// Triggers have no input port and one output called "out", and are marked as testable live.
NodeType trigger(std::string_view id, std::string_view name, std::string_view icon,
                 std::string_view out_label, DataKind out_kind) {
  NodeType t = registry::new_node_type(id, name, NodeKind::Trigger);
  t.icon = icon;
  t.outputs = {{"out", out_label, out_kind}};
  t.testable = {Testable::Kind::Live, {}};
  return t;
}

// Gives one input "in" and one output "out". Actions start as Describes, so a builder whose test
// should really run has to override it.
NodeType action(std::string_view id, std::string_view name, std::string_view icon,
                std::string_view in_label, DataKind in_kind, std::string_view out_label,
                DataKind out_kind) {
  NodeType t = registry::new_node_type(id, name, NodeKind::Action);
  t.icon = icon;
  t.inputs = {{"in", in_label, in_kind}};
  t.outputs = {{"out", out_label, out_kind}};
  t.testable = {Testable::Kind::Describes, {}};
  return t;
}

// Both settings feed every_schedule, which sets the period; the watcher itself fires at each
// check.
NodeType schedule_every() {
  NodeType t = trigger("local.schedule.every", "Schedule", "clock", "When it fires", DataKind::Event);
  // Single braces name this node's own settings. Double braces, in descriptions and defaults, name
  // fields of the incoming data.
  t.summary = "Every {every} {unit}";
  t.description = "Starts the pipeline every few minutes or hours.";
  t.keywords = {"timer", "every", "interval", "repeat", "cron", "trigger", "time"};
  t.suggest_next = {"local.notify.desktop", "logic.if"};
  SchemaParts p;
  // The range is the same for both units: 1,440 minutes is a day, but 1,440 hours is 5,184,000,000
  // ms, which is more than 32 bits hold.
  add_setting(p, "every",
              int_prop("Every",
                       "How many minutes or hours between runs (up to 1,440), while Talvick is "
                       "running.",
                       1, 1440),
              1);
  // every_schedule compares these values exactly, so a new unit needs its own branch there or the
  // trigger gets no period.
  add_setting(p, "unit",
              choice_prop("Unit", "Minutes or hours.", {"minutes", "hours"}, {"minutes", "hours"}),
              "minutes");
  finish(t, std::move(p), {"every", "unit"});
  t.output_fields = {field("firedAt", FieldKind::Time, "When it fired (ms since 1970)", "1793100600000"),
                     when_field("When it fired, easy to read", "firedAt")};
  t.run_fn = schedule_run;
  t.check_schedule = registry::CheckSchedule{every_schedule, false, false};
  return t;
}

// The time is checked by polling: daily_schedule only says how often to look, and DailyPoller
// decides whether the moment has come.
NodeType schedule_daily() {
  NodeType t = trigger("local.schedule.daily", "Every day at", "clock", "When it fires", DataKind::Event);
  t.summary = "{days} at {at}";
  t.description =
      "Starts the pipeline once a day at a time on this computer's clock, every day, on weekdays "
      "or on one day a week. If the computer is asleep then, it starts when it wakes (the same "
      "day).";
  t.keywords = {"daily", "every day", "weekly", "every week", "morning", "time", "clock", "cron",
                "schedule", "trigger"};
  t.suggest_next = {"local.notify.desktop", "logic.if"};
  SchemaParts p;
  // Five characters fit HH:MM, but the schema checks nothing more than length; the real test of
  // the time is in minute_of_day.
  add_setting(p, "at",
              text_prop("At", "24-hour time on this computer's clock, such as 09:00 or 17:30.", 5),
              "09:00");
  // These values are compared as text in DailyPoller::check. "every" has no branch there and works
  // because a day is allowed unless a rule says otherwise.
  add_setting(p, "days",
              choice_prop("On",
                          "Which days it runs. If the computer is asleep at that time, it runs "
                          "when it wakes, the same day.",
                          {"every", "weekdays", "mon", "tue", "wed", "thu", "fri", "sat", "sun"},
                          {"Every day", "Weekdays (Monday to Friday)", "Mondays", "Tuesdays",
                           "Wednesdays", "Thursdays", "Fridays", "Saturdays", "Sundays"}),
              "every");
  finish(t, std::move(p), {"at", "days"});
  t.output_fields = {field("firedAt", FieldKind::Time, "When it fired (ms since 1970)", "1793100600000"),
                     field("date", FieldKind::Date, "Today's date", "2026-10-27"),
                     when_field("When it fired, easy to read", "firedAt")};
  t.run_fn = schedule_run;
  // Uses the same parser as daily_schedule, so a time that gives no period also gives the user a
  // message.
  t.check_fn = schedule_daily_check;
  t.check_schedule = registry::CheckSchedule{daily_schedule, false, false};
  return t;
}

// Only the form and the period are set here; local_catalog passes the node on to
// attach_folder_watch afterwards.
NodeType folder_watch() {
  NodeType t = trigger("local.folder.watch", "Folder watcher", "folder", "The file", DataKind::File);
  t.summary = "{folder}";
  t.description =
      "Starts the pipeline when a file appears in a folder on this computer. Leave the name "
      "fields empty to watch every file.";
  t.keywords = {"file", "folder", "directory", "downloads", "watch", "new file", "trigger"};
  t.suggest_next = {"logic.if", "logic.approval", "local.file.move", "local.notify.desktop"};
  SchemaParts p;
  add_setting(p, "folder",
              text_prop("Folder",
                        "A folder on this computer, such as ~/Downloads. Only files directly in "
                        "it count, not in folders inside it.",
                        1000),
              "~/Downloads");
  add_setting(p, "events",
              choice_prop("Start on",
                          "New files only, or also files whose size or modified time changed.",
                          {"new", "new_or_changed"}, {"New files", "New or changed files"}),
              "new");
  // The three name filters have no default, so they go straight into `properties` instead of
  // through add_setting.
  p.properties["startsWith"] = text_prop("Name starts with", "In any case. Empty for any start.", 200);
  p.properties["endsWith"] = text_prop(
      "Name ends with", "Such as .pdf or _final.docx, in any case. Empty for any ending.", 200);
  p.properties["pattern"] = text_prop(
      "Name matches",
      "Patterns separated by commas: * is any text, ? one character, as in invoice-*.pdf. Empty "
      "for any name. Every name filter that's set must match.",
      500);
  // Settings put directly into `properties` aren't in the form's order yet, so they are listed by
  // hand, at the point where they should appear.
  p.order.insert(p.order.end(), {"startsWith", "endsWith", "pattern"});
  // The lower bound of 2 keeps the period from seconds_schedule at 2,000 ms or more; the default 5
  // gives 5,000 ms.
  add_setting(p, "every",
              int_prop("Check every (seconds)",
                       "How often the folder is looked at, 2 seconds to an hour.", 2, 3600),
              5);
  finish(t, std::move(p), {"folder", "events", "every"});
  t.output_fields = file_fields();
  t.check_schedule = registry::CheckSchedule{seconds_schedule, false, false};
  return t;
}

// Polls like the folder watcher and shares its seconds_schedule, but may look as often as once a
// second.
NodeType clipboard_changed() {
  NodeType t = trigger("local.clipboard.changed", "Clipboard changed", "clipboard", "Copied text",
                       DataKind::Text);
  t.summary = "Every {every} seconds";
  t.description =
      "Starts the pipeline when you copy text. Text that password managers mark as secret is "
      "skipped.";
  t.keywords = {"clipboard", "copy", "paste", "copied", "trigger"};
  t.suggest_next = {"logic.if", "local.notify.desktop", "local.clipboard.set"};
  t.restricted = {registry::Restriction{registry::RestrictedMark::Clipboard, {}, {}}};
  SchemaParts p;
  add_setting(p, "every",
              int_prop("Check every (seconds)",
                       "How often the clipboard is looked at, 1 to 60 seconds.", 1, 60),
              2);
  // Off by default and not required, so copied text is shown in the run history only if the user
  // turns this on.
  add_setting(p, "logText", {{"type", "boolean"}, {"title", "Show the copied text in run history"}},
              false);
  finish(t, std::move(p), {"every"});
  t.output_fields = {
      field("text", FieldKind::LongText, "The copied text (long text is cut)", "Meeting notes: …"),
      field("length", FieldKind::Number, "How many characters were copied", "142"),
      field("changedAt", FieldKind::Time, "When it was copied (ms since 1970)", "1793100600000"),
      when_field("When it was copied, easy to read", "changedAt")};
  t.check_schedule = registry::CheckSchedule{seconds_schedule, false, false};
  return t;
}

// Has the same file fields as its input's usual source, plus `from`, so steps after it see the new
// place and can still name the old one.
NodeType file_move() {
  NodeType t = action("local.file.move", "Move or rename file", "file-move", "File", DataKind::File,
                      "Moved file", DataKind::File);
  t.summary = "→ {folder}";
  t.description =
      "Moves or renames the incoming file. Use {{name}}, {{stem}} and {{ext}} in the name.";
  t.keywords = {"file", "move", "rename", "organize", "folder", "action"};
  t.suggest_next = {"local.notify.desktop"};
  SchemaParts p;
  add_setting(p, "folder",
              text_prop("Move to folder",
                        "Such as ~/Documents/Invoices. Empty keeps it in its own folder (to rename "
                        "it). Fields work.",
                        1000),
              "~/Documents");
  add_setting(p, "name",
              text_prop("New name",
                        "Fields work, e.g. {{date}} {{stem}}. Without an extension, the file keeps "
                        "its own. Empty keeps its name.",
                        255),
              "{{name}}");
  // Prefix and suffix have no default either, hence the direct entry and the extra line for
  // `order`.
  p.properties["prefix"] = text_prop(
      "Add before the name", "Text put in front of the name, such as {{date}}-. Fields work.", 200);
  p.properties["suffix"] = text_prop(
      "Add after the name",
      "Text put after the name and before the extension, such as -signed. Fields work.", 200);
  p.order.insert(p.order.end(), {"prefix", "suffix"});
  add_setting(p, "ifExists",
              choice_prop("If a file with that name exists",
                          "Keep both adds a number to the new one, as in report 2.pdf. Stop "
                          "leaves both files where they are.",
                          {"keep_both", "fail"}, {"Keep both (add a number)", "Stop with an error"}),
              "keep_both");
  add_setting(p, "createFolder", {{"type", "boolean"}, {"title", "Create the folder if it's missing"}},
              true);
  // Folder and name aren't required because empty has a meaning for both: stay in the same folder,
  // or keep the name.
  finish(t, std::move(p), {"ifExists"});
  // Comes after finish because it adds to the schema and defaults that are by then in the node.
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.output_fields = file_fields();
  t.output_fields.push_back(field("from", FieldKind::Text, "Where the file was before",
                                  "/Users/zir/Downloads/report.pdf"));
  return t;
}

NodeType file_read() {
  NodeType t = action("local.file.read", "Read text file", "doc", "Input", DataKind::Any, "Text",
                      DataKind::Text);
  t.summary = "{path}";
  t.description =
      "Reads a text file (up to 256 KB) and passes on its {{text}}. Without a path it reads the "
      "incoming file (after a Folder watcher). Hidden folders and Talvick's own data are off "
      "limits.";
  t.keywords = {"file", "read", "open", "text", "contents", "document", "note"};
  t.suggest_next = {"ai.summarize", "logic.if", "local.notify.desktop"};
  // Replaces the Describes that action() set, so a test of this step gives a live result.
  t.testable = {Testable::Kind::Live, {}};
  SchemaParts p;
  add_setting(p, "path",
              text_prop("File",
                        "A file's path, such as ~/Notes/today.txt; fields work. Empty: the file "
                        "from the step before.",
                        1000),
              "");
  // No setting is required: with an empty path the step reads the incoming file.
  finish(t, std::move(p), {});
  t.output_fields = file_fields();
  t.output_fields.push_back(field("chars", FieldKind::Number, "How many characters it has", "1824"));
  t.output_fields.push_back(
      field("text", FieldKind::LongText, "The file's text", "Meeting notes, 27 October…"));
  return t;
}

// Unlike moving, this has no choice for a taken name, as a number is always added.
NodeType file_write() {
  NodeType t = action("local.file.write", "Write text file", "file-plus", "Input", DataKind::Any,
                      "Written file", DataKind::File);
  t.summary = "→ {folder}";
  t.description =
      "Writes text into a new file. It never replaces a file: an existing name gets a number. "
      "Undo in the run history moves the file to the Trash (if it's unchanged). Use {{field}} to "
      "insert incoming data.";
  t.keywords = {"file", "write", "save", "create", "text", "note", "log", "action"};
  t.suggest_next = {"local.notify.desktop"};
  SchemaParts p;
  Json folder = text_prop("Folder", "Where the file goes, such as ~/Documents/Notes. Fields work.", 1000);
  // `required` asks only for the key to be there and would accept "". The minimum length is what
  // rejects an empty folder.
  folder["minLength"] = 1;
  add_setting(p, "folder", folder, "~/Documents");
  add_setting(p, "name",
              text_prop("File name",
                        "Such as {{date}} notes.txt; .txt is added when there's no extension. A "
                        "file already there gets a number added.",
                        255),
              "Note from Talvick");
  Json text = text_prop("Text", "What goes in the file. Fields are filled in, e.g. {{summary}}.", 20000);
  // text_prop has no parameter for a format, so longer texts get theirs added before the property
  // is handed over.
  text["format"] = "textarea";
  add_setting(p, "text", text, "{{text}}");
  add_setting(p, "createFolder", {{"type", "boolean"}, {"title", "Create the folder if it's missing"}},
              true);
  // The name isn't required and isn't given a minimum length, unlike the folder.
  finish(t, std::move(p), {"folder", "text"});
  t.output_fields = file_fields();
  t.output_fields.push_back(
      field("chars", FieldKind::Number, "How many characters were written", "1824"));
  return t;
}

NodeType clipboard_set() {
  NodeType t = action("local.clipboard.set", "Set clipboard", "clipboard", "Input", DataKind::Any,
                      "Done", DataKind::Event);
  t.summary = "{text}";
  t.description =
      "Copies text to the clipboard. Use {{field}} to insert incoming data. Undo in the run "
      "history puts the previous text back (for two minutes).";
  t.keywords = {"clipboard", "copy", "paste", "action"};
  t.suggest_next = {"local.notify.desktop"};
  SchemaParts p;
  Json text = text_prop("Text", "What goes on the clipboard. Fields are filled in, e.g. {{summary}}.", 10000);
  text["format"] = "textarea";
  add_setting(p, "text", text, "{{text}}");
  // Passes Omitted where the other builders keep the listed order; with a single setting there is
  // no order to record.
  finish(t, std::move(p), {"text"}, registry::FormOrder::Omitted);
  t.output_fields = {field("copiedChars", FieldKind::Number, "How many characters were copied", "142")};
  return t;
}

NodeType notify_desktop() {
  NodeType t = action("local.notify.desktop", "Desktop notification", "bell", "Input", DataKind::Any,
                      "Done", DataKind::Event);
  t.summary = "{title}";
  t.description = "Shows a notification on this computer. Use {{field}} to insert incoming data.";
  t.keywords = {"alert", "notify", "message", "popup", "action"};
  t.suggest_next = {"local.notify.sound", "logic.delay"};
  SchemaParts p;
  add_setting(p, "title", text_prop("Title", "The notification's bold first line. Fields work.", 120),
              "Talvick");
  Json body = text_prop("Message", "The notification's text. Fields are filled in, e.g. {{summary}}.", 1000);
  body["format"] = "textarea";
  add_setting(p, "body", body, "Your pipeline ran.");
  // Only the title is needed; the message may be empty.
  finish(t, std::move(p), {"title"});
  t.output_fields = {
      field("shownAt", FieldKind::Time, "When it was shown (ms since 1970)", "1793100600000")};
  return t;
}

// Every setting may be left empty, and each text says what is used instead: the most useful
// fields, a window of its own, the trigger's link or a title made from the trigger.
NodeType notify_feed() {
  NodeType t = action("local.notify.feed", "Show in a feed window", "window", "Input", DataKind::Any,
                      "Done", DataKind::Any);
  t.summary = "{title}";
  t.description =
      "Adds what came in to a window of its own, newest on top, with the time. Keep it open "
      "beside your work. Use {{field}} to choose what each entry shows. Several steps can share a "
      "named feed, and each can put coloured tags on its entries.";
  t.keywords = {"window", "feed", "show", "list", "live", "display", "action"};
  // What came in is handed on, so steps after this one can still use the earlier fields.
  t.passes_on = true;
  SchemaParts p;
  Json text = text_prop("Entry",
                        "What each new entry shows. Fields are filled in, e.g. {{subject}} on one "
                        "line and From: {{from}} on the next. The first line is shown in bold. "
                        "Empty: the most useful fields of what came in.",
                        4000);
  text["format"] = "textarea";
  add_setting(p, "text", text, "");
  // No length limit is given here, so the property has no maxLength.
  Json feed = text_prop("Feed",
                        "A named feed several steps can share, in any pipeline. Empty: this step "
                        "has a window of its own.",
                        std::nullopt);
  feed["format"] = "feedName";
  add_setting(p, "feed", feed, "");
  // The default is an explicit empty array; a plain Json() would be null, which doesn't match the
  // type.
  add_setting(p, "tags",
              {{"type", "array"},
               {"title", "Tags"},
               {"description", "Shown as coloured chips on every entry this step adds."},
               {"items", {{"type", "string"}}},
               {"maxItems", 5},
               {"format", "feedTags"}},
              Json::array());
  add_setting(p, "open",
              text_prop("Open link",
                        "What the Open button on each entry opens. Fields work, e.g. {{link}}. "
                        "Empty: the link the trigger gives, if any.",
                        2000),
              "");
  Json title = text_prop("Window title",
                         "Empty: made from the trigger, e.g. New Gmail received by "
                         "me@example.com. Fields work.",
                         120);
  // Names the setting that makes this one pointless and the note to go with it. It isn't a
  // standard schema keyword, so a validator enforces nothing here.
  title["x-unused-with"] = {{"key", "feed"}, {"note", "The feed's name is used."}};
  add_setting(p, "title", title, "");
  finish(t, std::move(p), {});
  t.output_fields = {
      field("addedAt", FieldKind::Time, "When the entry was added (ms since 1970)", "1793100600000")};
  // Ignores settings and input: the test text is the same for every feed step.
  t.sample_fn = [](const Json&, const Json&) -> std::optional<std::string> {
    return "Shows what it would add. No window opens while testing.";
  };
  return t;
}

// The only output is about the speech itself, so the fields that came in aren't declared as passed
// on, unlike in the feed and sound steps.
NodeType notify_speak() {
  NodeType t = action("local.notify.speak", "Talk", "speaker", "Input", DataKind::Any, "Done",
                      DataKind::Event);
  t.summary = "{text}";
  t.description =
      "Reads a message aloud with one of this computer's voices. Build the message from "
      "{{field}}s; a field the step before doesn't have is left out.";
  t.keywords = {"speak", "say", "voice", "read aloud", "talk", "tts", "text to speech", "announce",
                "notify"};
  t.suggest_next = {"logic.delay"};
  SchemaParts p;
  Json text = text_prop("What to say",
                        "Fields are filled in, e.g. {{fromName}} said {{summary}}, or {{userName}} "
                        "said {{text}} in {{channelName}} after a Slack message. Up to 2,000 "
                        "characters are read.",
                        2000);
  text["format"] = "textarea";
  // An example of what the default text below gives when {{fromName}} is "Vuv" and {{summary}} is
  // "the build is green".
  text["x-example"] = "Vuv said the build is green";
  add_setting(p, "text", text, "{{fromName}} said {{summary}}");
  Json voice = text_prop("Voice",
                         "One of the voices installed on this computer. System voice: the one "
                         "chosen in the computer's settings.",
                         200);
  voice["format"] = "voice";
  add_setting(p, "voice", voice, "");
  add_setting(p, "speed",
              choice_prop("Speed", "How fast the voice reads.", {"slower", "normal", "faster"},
                          {"Slower", "Normal", "Faster"}),
              "normal");
  finish(t, std::move(p), {"text"});
  t.output_fields = {
      field("spokenAt", FieldKind::Time, "When it finished speaking (ms since 1970)", "1793100600000"),
      field("spokenChars", FieldKind::Number, "How many characters were read", "38")};
  return t;
}

// Both the feed and this step set passes_on, which makes them usable in the middle of a chain
// without losing the fields.
NodeType notify_sound() {
  NodeType t = action("local.notify.sound", "Play a sound", "bell", "Input", DataKind::Any, "Done",
                      DataKind::Any);
  t.summary = "{sound}";
  t.description =
      "Plays a short sound, such as a chime or a bell. One of Talvick's own or one of this "
      "computer's; hands on what it got, so steps after it see the same fields.";
  t.keywords = {"sound", "chime", "beep", "ping", "alert", "ding", "notification sound", "play",
                "audio"};
  t.suggest_next = {"logic.delay"};
  // A test really plays the sound, which is also what the sample text below tells the user.
  t.testable = {Testable::Kind::Live, {}};
  t.passes_on = true;
  // Ids and labels come from the same function in the same order, so label n always belongs to id
  // n. Adding a sound to sound_choices is enough to offer it here.
  Json ids = Json::array(), labels = Json::array();
  for (const std::string& id : sound_choices()) ids.push_back(id);
  for (const std::string& id : sound_choices()) labels.push_back(sound_label(id));
  SchemaParts p;
  add_setting(p, "sound",
              {{"type", "string"},
               {"title", "Sound"},
               {"description",
                "Talvick's sounds work on every computer; this computer's sounds are played where "
                "they are. A step plays at most once every 2 seconds, and nothing plays while "
                "Talvick's sounds are muted in Settings → Sounds or the desktop's notifications "
                "are paused (Do not disturb)."},
               {"format", "sound"},
               {"enum", ids},
               {"enumLabels", labels}},
              "chime");
  add_setting(p, "volume",
              choice_prop("Volume", "How loud, as part of the computer's own volume.",
                          {"quiet", "normal", "loud"}, {"Quiet", "Normal", "Loud"}),
              "normal");
  finish(t, std::move(p), {"sound"});
  // Both fields are marked as possibly empty, since a run may play the sound or skip it.
  t.output_fields = {
      field("playedAt", FieldKind::Time, "When the sound played (ms since 1970)", "1793100600000", true),
      field("soundSkipped", FieldKind::Text,
            "Why no sound played (muted, or this step played moments ago)",
            "muted in Settings → Sounds", true)};
  t.sample_fn = [](const Json&, const Json&) -> std::optional<std::string> {
    return "Test this node plays the sound, as a run does.";
  };
  return t;
}

// Only `minutes` decides whether this trigger gets a period; the percentage and the app don't
// affect how often it is checked.
NodeType cpu_high() {
  NodeType t = trigger("local.cpu.high", "High CPU", "cpu", "Busy", DataKind::Event);
  t.summary = "Over {percent}% for {minutes} min";
  t.description =
      "Starts the pipeline when the computer (or one app) has used more than a share of the CPU "
      "for a number of minutes, as the This computer tab measures it. Once per busy stretch: it "
      "starts again only after the use has dropped. Adds {{cpuPercent}}, {{what}} and {{top}} "
      "(the three busiest apps).";
  t.keywords = {"cpu", "processor", "busy", "load", "slow", "hot", "fan", "usage", "process",
                "trigger"};
  t.suggest_next = {"local.notify.desktop", "local.notify.sound"};
  SchemaParts p;
  // Optional on purpose: empty means the whole computer. The app triggers further down have the
  // same setting but refuse an empty one through app_watch_check.
  add_setting(p, "app",
              text_prop("App",
                        "Part of an app's name, in any case, such as chrome. Empty watches the "
                        "whole computer.",
                        100),
              "");
  add_setting(p, "percent",
              int_prop("Over (%)",
                       "A share of the whole computer's CPU, 5 to 100, as the This computer tab "
                       "measures it.",
                       5, 100),
              80);
  // Counts how long the use must last, not how often it is measured; cpu_high_schedule looks every
  // 15 seconds whatever is set here.
  add_setting(p, "minutes",
              int_prop("For (minutes)",
                       "It must stay over that long before the pipeline starts, 1 to 240 minutes.",
                       1, 240),
              5);
  finish(t, std::move(p), {"percent", "minutes"});
  t.output_fields = {
      field("what", FieldKind::Text, "The app watched, or the whole computer", "the whole computer"),
      field("cpuPercent", FieldKind::Number, "The CPU use, in percent", "93.5"),
      field("minutes", FieldKind::Number, "How long it has been busy", "5"),
      field("top", FieldKind::Text, "The busiest apps", "Google Chrome 54%, Mail 1%"),
      field("since", FieldKind::Time, "When it got busy (ms since 1970)", "1793100600000"),
      when_field("When it got busy, easy to read", "since")};
  t.check_schedule = registry::CheckSchedule{cpu_high_schedule, false, false};
  return t;
}

// The app triggers' one check: they watch one app each.
std::vector<std::string> app_watch_check(const Json& settings) {
  // The view points into `settings` and is used only during this call. It stays empty for a
  // missing or non-text app, so these cases give the same message as a blank name.
  std::string_view app;
  if (settings.is_object()) {
    auto it = settings.find("app");
    if (it != settings.end() && it->is_string()) app = it->get_ref<const std::string&>();
  }
  // Trims Unicode spaces, so a name made only of such spaces also counts as missing.
  if (store::trim_unicode_space(app).empty()) return {"Name the app to watch."};
  return {};
}

// Covers more than the High CPU trigger and belongs to machine_catalog, not local_catalog.
NodeType machine_use() {
  NodeType t =
      trigger("local.machine.use", "Computer or app use", "gauge", "Crossed", DataKind::Event);
  t.summary = "{metric} {direction} {amount} for {minutes} min";
  t.description =
      "Starts the pipeline when the computer (or one app) has been over or under a line for some "
      "minutes: CPU, memory, free memory, disk or network, as the This computer tab measures it. "
      "Once per stretch: it starts again only after the value has come back. Adds {{value}}, "
      "{{unit}}, {{what}} and {{top}} (the three biggest apps).";
  t.keywords = {"cpu",       "memory",  "ram",      "disk", "network", "internet",
                "bandwidth", "busy",    "slow",     "low",  "hot",     "fan",
                "usage",     "machine", "computer", "app",  "trigger"};
  t.suggest_next = {"local.notify.desktop", "local.notify.sound", "logic.if"};
  SchemaParts p;
  // The unit is shown only in the labels; the stored value is the bare metric name. `amount` has
  // no unit of its own, so changing the metric changes what the same number means.
  add_setting(
      p, "metric",
      choice_prop(
          "Watch", "CPU, memory, disk or network, as the This computer tab measures them.",
          {"cpu", "memory", "memory_free", "disk", "network"},
          {"CPU (%)", "Memory used (GB)", "Free memory (GB)", "Disk (MB/s)", "Network (MB/s)"}),
      "cpu");
  add_setting(p, "app",
              text_prop("App",
                        "Part of an app's name, in any case, such as chrome. Empty (and always for "
                        "free memory) watches the whole computer.",
                        100),
              "");
  add_setting(p, "direction",
              choice_prop("When it's", "Over or under the amount below.", {"over", "under"},
                          {"over", "under"}),
              "over");
  // A number, not a whole one, because limits such as 1.5 GB must be possible. The upper bound is
  // wide since one field serves percent, GB and MB/s.
  add_setting(p, "amount",
              {{"type", "number"},
               {"title", "This much"},
               {"description", "In the unit shown under Watch: %, GB or MB/s."},
               {"minimum", 0},
               {"maximum", 100000}},
              80);
  add_setting(
      p, "minutes",
      int_prop("For (minutes)",
               "It must stay past the amount that long before the pipeline starts, 1 to 240 "
               "minutes.",
               1, 240),
      5);
  finish(t, std::move(p), {"metric", "direction", "amount", "minutes"});
  t.output_fields = {
      field("what", FieldKind::Text, "The app watched, or the whole computer",
            "the whole computer"),
      field("metric", FieldKind::Text, "What was measured", "Memory free"),
      field("value", FieldKind::Number, "The value now", "1.2"),
      field("unit", FieldKind::Text, "Its unit", "GB"),
      field("direction", FieldKind::Text, "over or under", "under"),
      field("amount", FieldKind::Number, "The limit set", "1.5"),
      field("minutes", FieldKind::Number, "How long it has been past the limit", "2"),
      field("top", FieldKind::Text, "The apps using the most", "Xcode 3.1 GB, Chrome 2.4 GB"),
      field("since", FieldKind::Time, "When it went past the limit (ms since 1970)",
            "1793100600000"),
      when_field("When it went past the limit, easy to read", "since")};
  t.check_schedule = registry::CheckSchedule{machine_use_schedule, false, false};
  return t;
}

// Reports changes only: apps that were already open at the start are the baseline and don't fire.
NodeType app_opened() {
  NodeType t = trigger("local.app.opened", "App opened or quit", "window", "Opened or quit",
                       DataKind::Event);
  t.summary = "{app} {when}";
  t.description =
      "Starts the pipeline when an app opens or quits, as the This computer tab sees it (checked "
      "every few seconds). Apps already open when the pipeline starts don't count. Adds {{app}} "
      "and {{event}} (\"opened\" or \"quit\").";
  t.keywords = {"app",   "open",   "opened",  "launch",  "start",  "quit",
                "close", "closed", "running", "process", "trigger"};
  t.suggest_next = {"local.notify.desktop", "local.notify.sound", "logic.if"};
  SchemaParts p;
  add_setting(
      p, "app",
      text_prop("App (part of its name)",
                "Part of an app's name, in any case, such as zoom. Needed: one app per step.", 100),
      "");
  add_setting(p, "when",
              choice_prop("When it",
                          "Opens, quits, or either. Apps already open when the pipeline starts "
                          "don't count.",
                          {"opened", "quit", "both"}, {"opens", "quits", "opens or quits"}),
              "opened");
  // `app` isn't listed, as its default "" would satisfy `required` anyway. app_watch_check is what
  // demands a name.
  finish(t, std::move(p), {"when"});
  t.output_fields = {field("app", FieldKind::Text, "The app", "Zoom"),
                     field("event", FieldKind::Text, "opened or quit", "opened"),
                     field("at", FieldKind::Time, "When (ms since 1970)", "1793100600000"),
                     when_field("When, easy to read", "at")};
  t.check_fn = app_watch_check;
  t.check_schedule = registry::CheckSchedule{app_opened_schedule, false, false};
  return t;
}

// Needs a learning time first, or each connection an app normally makes would count as new; the
// description tells the user about those two minutes.
NodeType connections_new() {
  NodeType t = trigger("local.connections.new", "App talks to a new country or network owner",
                       "globe", "The new connection", DataKind::Event);
  t.summary = "{app}: new {what}";
  t.description =
      "Starts the pipeline when an app connects to a country or a network owner it hasn't used "
      "before (offline country and owner data, as in the app's Internet panel). The first two "
      "minutes only learn what it already uses. Connection data stays on this computer: it can't "
      "go to a cloud model. Adds {{app}}, {{countryName}}, {{owner}} and {{new}}.";
  t.keywords = {"connection", "network", "internet", "country", "owner",  "asn",
                "ip",         "address", "talks to", "privacy", "trigger"};
  t.suggest_next = {"local.notify.desktop", "local.notify.sound", "logic.if"};
  // Goes with the description's promise that connection data can't reach a cloud model; keep the
  // two in step.
  t.restricted = {registry::Restriction{registry::RestrictedMark::Connections, {}, {}}};
  SchemaParts p;
  add_setting(p, "app",
              text_prop("App (part of its name)",
                        "Part of the app's name, in any case, such as chrome. Needed: one app per "
                        "step.",
                        100),
              "");
  add_setting(p, "what",
              choice_prop("New",
                          "A country, a network owner (such as Amazon or Cloudflare), or either, "
                          "that this app hasn't used before.",
                          {"either", "country", "owner"},
                          {"country or network owner", "country", "network owner"}),
              "either");
  finish(t, std::move(p), {"what"});
  // The network number and host name may be empty, so a later step should rather rely on `owner`
  // and `address`.
  t.output_fields = {
      field("app", FieldKind::Text, "The app", "Zoom"),
      field("country", FieldKind::Text, "The country's code", "DE"),
      field("countryName", FieldKind::Text, "The country", "Germany"),
      field("owner", FieldKind::Text, "Who owns the network", "Amazon.com, Inc."),
      field("asn", FieldKind::Number, "The network's number (ASN)", "16509", true),
      field("address", FieldKind::Text, "The address it talked to", "52.29.10.4"),
      field("host", FieldKind::Text, "Its name, if looked up",
            "ec2-52-29-10-4.eu-central-1.compute.amazonaws.com", true),
      field("new", FieldKind::Text, "What was new: country, owner or both", "country and owner"),
      field("at", FieldKind::Time, "When (ms since 1970)", "1793100600000"),
      when_field("When, easy to read", "at")};
  t.check_fn = app_watch_check;
  t.check_schedule = registry::CheckSchedule{new_place_schedule, false, false};
  return t;
}

// A JSON number holding a whole number above zero.
std::optional<std::uint64_t> positive_whole(const Json& settings, std::string_view key) {
  // A missing key, the text "5", zero, a negative number and 2.5 all give nothing, so callers
  // treat them alike. 5.0 is accepted as 5.
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number()) return std::nullopt;
  // Asked before is_number_integer, which is also true for unsigned values. Read as signed, a
  // number above the int64 maximum would come out negative and be refused.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > 0 ? std::optional(v) : std::nullopt;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v > 0 ? std::optional(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  double d = it->get<double>();
  // The bound is 2 to the 64th, and it is excluded: converting a double of that size or more to
  // uint64 is undefined. The finite check also stops infinity and NaN before the conversion.
  if (!std::isfinite(d) || d <= 0 || d != std::floor(d) || d >= 18446744073709551616.0)
    return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

// Compares by division so the test itself can't overflow. With factor 1000 the largest accepted n
// is 18446744073709551. `factor` must not be zero.
std::optional<std::uint64_t> times(std::optional<std::uint64_t> n, std::uint64_t factor) {
  if (!n || *n > std::numeric_limits<std::uint64_t>::max() / factor) return std::nullopt;
  return *n * factor;
}

// `at` as a clock time (hour below 24, minute below 60), in minutes of the day.
std::optional<std::uint32_t> minute_of_day(const Json& settings) {
  // Returns nothing for a time that is missing, not text or out of range; the daily check,
  // schedule and poller all rely on this one reading.
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find("at");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  // `trimmed` is a view of this copy, so `at` has to stay alive and unchanged until the parse is
  // done.
  std::string at = it->get<std::string>();
  std::string_view trimmed = at;
  // The cast is needed because isspace is undefined for negative char values, which bytes of
  // non-ASCII text can be.
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.remove_suffix(1);
  auto t = core::parse_time_of_day(trimmed);
  // Refuses 24:00 and 12:60 even if the parser let them through, so a result is always between 0
  // and 1439.
  if (!t || t->hour >= 24 || t->minute >= 60) return std::nullopt;
  // For example, 17:30 gives 17 * 60 + 30 = 1050.
  return t->hour * 60 + t->minute;
}

}  // namespace

// The attach calls come last because they work on the list as it stands; a node added after them
// would not be seen. The list holds the CPU trigger but not the other machine triggers, which
// machine_catalog gives.
std::vector<NodeType> local_catalog() {
  std::vector<NodeType> out;
  out.push_back(schedule_every());
  out.push_back(schedule_daily());
  out.push_back(folder_watch());
  out.push_back(clipboard_changed());
  out.push_back(file_move());
  out.push_back(file_read());
  out.push_back(file_write());
  out.push_back(clipboard_set());
  out.push_back(notify_desktop());
  out.push_back(notify_feed());
  out.push_back(notify_speak());
  out.push_back(notify_sound());
  out.push_back(cpu_high());
  attach_file_steps(out);
  attach_folder_watch(out);
  attach_desktop_steps(out);
  attach_machine_steps(out);
  return out;
}

// Runs attach_machine_steps on its own list, so that function has to cope with a list holding only
// some of the machine nodes.
std::vector<NodeType> machine_catalog() {
  std::vector<NodeType> out;
  out.push_back(machine_use());
  out.push_back(app_opened());
  out.push_back(connections_new());
  attach_machine_steps(out);
  return out;
}

// 5 minutes gives 5 * 60,000 = 300,000 ms, and 2 hours gives 7,200,000 ms. An unknown unit or an
// invalid count gives no period.
std::optional<std::uint64_t> every_schedule(const Json& settings) {
  auto every = positive_whole(settings, "every");
  // value() throws on anything but an object, so other settings are replaced by null, which
  // matches neither unit.
  auto unit = settings.is_object() ? settings.value("unit", Json()) : Json();
  if (unit == "minutes") return times(every, 60000);
  if (unit == "hours") return times(every, 3600000);
  return std::nullopt;
}

// A valid time gives a fixed look every 30 seconds. The start can therefore come a little after
// the set minute, while a wake from sleep is noticed soon.
std::optional<std::uint64_t> daily_schedule(const Json& settings) {
  if (!minute_of_day(settings)) return std::nullopt;
  return 30000;
}

// Serves the folder and clipboard triggers. It doesn't apply the form's limits: any positive whole
// number gets a period.
std::optional<std::uint64_t> seconds_schedule(const Json& settings) {
  return times(positive_whole(settings, "every"), 1000);
}

// The period is the same 15 seconds for any valid `minutes`; the setting only decides whether
// there is one.
std::optional<std::uint64_t> cpu_high_schedule(const Json& settings) {
  if (whole_number(settings, "minutes").value_or(0) < 1) return std::nullopt;
  return 15000;
}

// An empty list means the settings are fine, so the usable time is the case that returns nothing.
std::vector<std::string> schedule_daily_check(const Json& settings) {
  if (minute_of_day(settings)) return {};
  return {"At must be a time such as 09:00"};
}

DailyPoller::DailyPoller(const Json& settings, std::string zone) : zone_(std::move(zone)) {
  if (settings.is_object()) {
    auto it = settings.find("days");
    if (it != settings.end() && it->is_string()) days_ = it->get<std::string>();
  }
  // An unusable time becomes midnight here, but daily_schedule gives no period for the same
  // settings. Whoever polls without asking it first would get a start at 00:00.
  minute_of_day_ = minute_of_day(settings).value_or(0);
}

std::vector<Json> DailyPoller::check(std::int64_t at_ms) {
  // The wall clock with the offset in force at the check's own date, so the set time stays put
  // across a daylight-saving change.
  core::ZonedFields local = core::local_datetime_from_ms(at_ms);
  // A zone that can't be resolved falls back to this computer's clock without an error.
  if (!zone_.empty()) {
    if (auto in_zone = core::datetime_in_zone(at_ms, zone_)) local = *in_zone;
  }
  const core::LocalDateTime& f = local.fields;
  // Counted as a running day number, so comparing days and taking one off works across months and
  // years.
  std::int64_t today = core::days_from_civil(f.year, f.month, f.day);
  std::uint32_t weekday = core::weekday_from_days(today);
  // With 09:00 set the limit is 540: 08:59 gives 539 and is before it, 09:00 gives 540 and is not.
  bool before = f.hour * 60 + f.minute < minute_of_day_;
  // The first check only sets the baseline and never fires. Started at 10:00 for 09:00, today
  // counts as done and the first start is tomorrow; started at 08:00, yesterday is recorded, so
  // today's 09:00 still fires.
  if (!started_) {
    started_ = true;
    last_day_ = before ? today - 1 : today;
    return {};
  }
  // The order must match weekday_from_days, where 0 is Sunday.
  static constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed",
                                                            "thu", "fri", "sat"};
  // Starts as allowed, so "every" and any value that isn't recognised mean every day; only a day
  // name or "weekdays" narrows it.
  bool allowed = true;
  for (std::uint32_t d = 0; d < 7; ++d)
    if (days_ == kDays[d]) allowed = weekday == d;
  if (days_ == "weekdays") allowed = weekday >= 1 && weekday <= 5;
  // Any check later the same day will do: asleep at 09:00 and awake at 11:00 still fires. After
  // midnight `before` is true again, so a day slept through is not made up for.
  if (before || last_day_ == today || !allowed) return {};
  // Must be set when firing, or the next check 30 seconds later would start the pipeline again.
  last_day_ = today;
  // `firedAt` is the time of the check, not the set time, so after a late wake it shows the real
  // moment.
  return {Json{{"firedAt", at_ms}, {"date", core::format_iso_date(f)}}};
}

// The list is the same on every computer and isn't compared with what is installed. The prefix
// keeps "system:Ping" and "system:Pop" apart from the built-in "ping" and "pop".
std::vector<std::string> sound_choices() {
  std::vector<std::string> out = {"chime", "ping", "pop", "bell", "done", "attention", "alert", "tick"};
  for (std::string_view name :
       {"Basso", "Blow", "Bottle", "Frog", "Funk", "Glass", "Hero", "Morse", "Ping", "Pop", "Purr",
        "Sosumi", "Submarine", "Tink", "chimes", "chord", "tada", "Windows Background",
        "Windows Balloon", "Windows Critical Stop", "Windows Default", "Windows Ding",
        "Windows Error", "Windows Exclamation", "Windows Foreground", "Windows Message Nudge",
        "Windows Notify Calendar", "Windows Notify Email", "Windows Notify Messaging",
        "Windows Notify System Generic", "Windows Print complete",
        "Windows Proximity Notification"})
    out.push_back("system:" + std::string(name));
  return out;
}

// Drops the 7 characters of the prefix: "system:Glass" becomes "Glass (this computer)". An id not
// known here is shown as it is, so an old setting still has a label.
std::string sound_label(std::string_view id) {
  if (id.starts_with("system:")) return std::string(id.substr(7)) + " (this computer)";
  // Repeats the built-in ids at the head of sound_choices; one added there but not here would show
  // its raw id.
  static constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
      {"chime", "Chime"}, {"ping", "Ping"},           {"pop", "Pop"},     {"bell", "Bell"},
      {"done", "Done"},   {"attention", "Attention"}, {"alert", "Alert"}, {"tick", "Tick"}};
  for (const auto& [built_in, label] : kBuiltIn)
    if (id == built_in) return std::string(label);
  return std::string(id);
}

// A watcher's item is handed on unchanged. Without input, the current time stands in as `firedAt`,
// and there is then no `date`, even for the daily trigger.
StepOutcome schedule_run(const StepContext& context, const Json&, const Json& input) {
  if (input.is_null()) return registry::StepOutput{Json{{"firedAt", context.now_ms}}, std::nullopt};
  return registry::StepOutput{input, std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// The schedule triggers' watchers

namespace {

// Fires at every check: the scheduler checks it once per period.
class EveryState final : public engine::TriggerState {
 public:
  // Keeps nothing between polls, so the timing rests wholly on being polled at the period
  // every_schedule gives; more polls mean more starts.
  engine::TriggerItems poll(std::uint64_t at_ms) override {
    return std::vector<Json>{Json{{"firedAt", at_ms}}};
  }
  // Asks for no earlier poll, as there is nothing here that could fail and need another try.
  std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
};

// Owns the poller and with it the memory of the last day. A new object starts without that memory,
// so its first poll sets the baseline again instead of firing.
class DailyState final : public engine::TriggerState {
 public:
  explicit DailyState(const Json& settings) : poller_(settings) {}
  engine::TriggerItems poll(std::uint64_t at_ms) override {
    // The poller counts in signed milliseconds; times since 1970 fit easily.
    return poller_.check(static_cast<std::int64_t>(at_ms));
  }
  std::optional<std::uint64_t> retry_at() override { return std::nullopt; }

 private:
  DailyPoller poller_;
};

}  // namespace

// The ids must be the same as in schedule_every and schedule_daily, or those nodes have no
// watcher. The first factory ignores the start data because the period is worked out from the
// settings elsewhere; the second needs the time and days.
void add_schedule_watchers(engine::TriggerWatchers& watchers) {
  watchers.add("local.schedule.every", [](const engine::TriggerStart&) {
    return std::make_unique<EveryState>();
  });
  watchers.add("local.schedule.daily", [](const engine::TriggerStart& start) {
    return std::make_unique<DailyState>(start.settings);
  });
}

// The one call that registers the watchers for schedules, folders, the clipboard and the machine
// triggers; a new group of local triggers needs its line here.
void add_local_watchers(engine::TriggerWatchers& watchers) {
  add_schedule_watchers(watchers);
  add_folder_watchers(watchers);
  add_clipboard_watchers(watchers);
  add_machine_watchers(watchers);
}

}  // namespace talvick::pipelines::nodes::local
