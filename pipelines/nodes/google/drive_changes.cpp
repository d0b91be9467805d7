/*
 * Turns Google Drive's change feed into trigger items for the files picked in the settings. A poll
 * resumes from the feed position the host keeps for this trigger and account, pages through the
 * changes, holds on to the newest one per watched file, and saves the new position before it
 * returns the items. With no position stored yet, it just records where the feed stands. A run
 * without an input skips the feed and fetches the first picked file, shaped by the same function
 * so that both ways give the same fields.
 */
#include "pipelines/nodes/google/drive_changes.h"

#include <fmt/format.h>

#include "core/diag.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/google/drive_comments.h"
#include "pipelines/nodes/google/gmail.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;

// Drive sends back just the fields named here, so a field that file_change_item reads must be
// listed here and in the single-file request of file_change_trigger_run.
constexpr std::string_view kChangeFields =
    "nextPageToken,newStartPageToken,changes(fileId,removed,time,file(id,name,mimeType,modifiedTime,webViewLink,"
    "trashed,lastModifyingUser(displayName,me)))";

// Gives a shared null when the object isn't one or lacks the name, so lookups can be chained
// without checks. Otherwise the result points into the object passed in, which must outlive it.
const Json& member(const Json& object, const char* name) {
  static const Json none;
  return object.is_object() && object.contains(name) ? object[name] : none;
}
// A value of another type, null included, gives the fallback too.
std::string text_or(const Json& v, std::string fallback) { return v.is_string() ? v.get<std::string>() : fallback; }
bool flag_or(const Json& v, bool fallback) { return v.is_boolean() ? v.get<bool>() : fallback; }

}  // namespace

// The id, and the fallbacks for name, address and type, come from the picked file, so a change
// that carries no file details still makes a usable item: a removal keeps the picked name, with
// "by" empty and modifiedTime null. Both times are passed on as Drive wrote them.
Json file_change_item(const ChosenFile& file, const Json& change) {
  const Json& f = member(change, "file");
  const Json& user = member(f, "lastModifyingUser");
  return Json{{"fileId", file.id},
              {"name", text_or(member(f, "name"), file.name)},
              {"url", text_or(member(f, "webViewLink"), file.url)},
              {"mimeType", text_or(member(f, "mimeType"), file.mime_type)},
              {"modifiedTime", member(f, "modifiedTime")},
              {"by", text_or(member(user, "displayName"), "")},
              {"byMe", flag_or(member(user, "me"), false)},
              {"trashed", flag_or(member(f, "trashed"), false)},
              {"removed", flag_or(member(change, "removed"), false)},
              {"changedAt", member(change, "time")}};
}

// The account is part of the key, so a trigger moved to another account starts from a fresh
// position instead of reusing a token from the old one. key_ reads the account that account_ then
// moves from, so the class must declare key_ first.
FileChangeChecker::FileChangeChecker(const Json& settings, std::string_view trigger_key,
                                     std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : key_(fmt::format("drive-changes/{}/{}", trigger_key, account.value_or(""))),
      account_(std::move(account)),
      settings_(settings),
      host_(std::move(host)) {}

engine::TriggerItems FileChangeChecker::poll(std::uint64_t) {
  auto items = check();
  if (!items) return std::unexpected(core::Error(core::ErrorKind::Other, std::move(items.error())));
  return std::move(*items);
}

// Every error return comes before the position is saved, so after a failed check the next poll
// reads the same changes again and none are lost.
std::expected<std::vector<Json>, std::string> FileChangeChecker::check() {
  if (!account_) return std::unexpected(std::string(kNoGoogleAccount));
  const auto files = chosen_files(settings_);
  if (files.empty()) return std::unexpected(std::string("No files chosen. Open its settings and choose some."));
  auto fail = [](std::string message) -> std::expected<std::vector<Json>, std::string> {
    core::diag("pipelines: ", "Drive changes check failed: " + message);
    return std::unexpected(std::move(message));
  };
  const auto stored = host_->read_cursor(key_);
  if (!stored) {
    // The first check only notes where the feed stands: earlier changes start nothing.
    engine::ApiRequest start;
    start.path = drive_address("/changes/startPageToken");
    auto answer = engine::call_service_json(*host_, *account_, std::move(start));
    if (!answer) return fail(answer.error().message);
    // Without a token in the answer nothing is stored, and the next poll asks for a starting point
    // again.
    if (member(*answer, "startPageToken").is_string())
      host_->save_trigger_position(key_, (*answer)["startPageToken"].get<std::string>());
    return std::vector<Json>{};
  }
  // A missing setting means true, the same as the default in the schema below; the two must agree.
  const bool ignore_mine = flag_or(member(settings_, "ignoreMine"), true);
  std::string token = *stored;
  // token is the page being asked for, to_store the place where the next poll resumes.
  std::string to_store = token;
  std::vector<std::pair<std::string, Json>> found;
  std::size_t skipped = 0;
  for (int page = 1;; ++page) {
    engine::ApiRequest request;
    request.path = drive_address("/changes");
    request = engine::with_query(std::move(request), "pageToken", token);
    request = engine::with_query(std::move(request), "pageSize", "1000");
    request = engine::with_query(std::move(request), "spaces", "drive");
    // With removals included, a watched file that was deleted or is no longer shared still comes
    // through, with removed set.
    request = engine::with_query(std::move(request), "includeRemoved", "true");
    request = engine::with_query(std::move(request), "fields", std::string(kChangeFields));
    auto answer = engine::call_service_json(*host_, *account_, std::move(request));
    if (!answer) return fail(answer.error().message);
    const Json& changes = member(*answer, "changes");
    if (changes.is_array()) {
      for (const Json& change : changes) {
        const std::string id = text_or(member(change, "fileId"), "");
        const auto file = std::find_if(files.begin(), files.end(), [&](const ChosenFile& f) { return f.id == id; });
        if (file == files.end()) {
          ++skipped;
          continue;
        }
        // One item per file: a later change replaces the earlier one and moves to the end. Changes
        // to A, B, then A again leave B, A, with A's newest details.
        std::erase_if(found, [&](const auto& e) { return e.first == id; });
        found.emplace_back(id, file_change_item(*file, change));
      }
    }
    // Drive sends this token on the last page, so the feed has been read to its end.
    if (member(*answer, "newStartPageToken").is_string()) {
      to_store = (*answer)["newStartPageToken"].get<std::string>();
      break;
    }
    // At the page limit the loop stops but keeps the next page's token, so the following poll
    // carries on there, and what was found so far is still returned.
    if (member(*answer, "nextPageToken").is_string()) {
      token = (*answer)["nextPageToken"].get<std::string>();
      to_store = token;
      if (page < kMostChangePages) continue;
      break;
    }
    to_store = token;
    break;
  }
  if (skipped > 0) core::diag("pipelines: ", fmt::format("Drive listed {} changes to files this trigger doesn't watch", skipped));
  // Reached only when every page read has succeeded. Changes filtered out below are behind the new
  // position too, so they don't come up again.
  host_->save_trigger_position(key_, to_store);
  std::vector<Json> items;
  for (auto& [id, item] : found) {
    // Tests the newest item of each file. A change without user details counts as not mine, so a
    // removal gets through even when own changes are skipped.
    if (ignore_mine && item["byMe"] == Json(true)) continue;
    // There is at most one item per picked file and the picker setting has the same limit, so this
    // matters only if the settings hold more files than that.
    if (items.size() < kMostChosenFiles) items.push_back(std::move(item));
  }
  return items;
}

// A missing account doesn't stop the checker from being built; check() reports it at each poll.
std::unique_ptr<engine::TriggerState> new_file_change_checker(const engine::TriggerStart& start) {
  return std::make_unique<FileChangeChecker>(start.settings, start.key, start.account, start.host);
}

// An input that isn't null is already a finished item and goes out unchanged. A null input gets a
// sample made from the first picked file's present state.
registry::StepOutcome file_change_trigger_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account)
    return registry::StepFailed{registry::not_retryable("Connect this trigger to a Google account's Drive, Docs and Sheets.")};
  const auto files = chosen_files(settings);
  if (files.empty()) return registry::StepFailed{registry::not_retryable("Choose the files to watch in this trigger's settings.")};
  engine::ApiRequest request;
  request.path = drive_address("/files/" + files.front().id);  // a checked Drive id
  request = engine::with_query(std::move(request), "fields",
                               "id,name,mimeType,modifiedTime,webViewLink,trashed,lastModifyingUser(displayName,me)");
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account, std::move(request));
  if (!answer) {
    // Trying again can't bring the file back, so a 404 is marked as not retryable and asks for a
    // new choice. Other errors go through the shared conversion.
    if (answer.error().status == 404)
      return registry::StepFailed{registry::not_retryable(fmt::format(
          "Can't open \u201c{}\u201d any more: it was deleted, or its access was removed. Choose it again.", files.front().name))};
    return registry::StepFailed{engine::step_error_from_api(std::move(answer.error()))};
  }
  // Wrapped to look like a feed change. It has no time or removed flag, so changedAt is null and
  // removed is false.
  return registry::StepOutput{file_change_item(files.front(), Json{{"file", std::move(*answer)}}), std::nullopt};
}

// The output fields listed here must match the names file_change_item writes; "when" is the
// exception, being derived from changedAt.
registry::NodeType file_change_definition() {
  using registry::FieldKind;
  registry::NodeType t = registry::new_node_type("drive.trigger.file_changed", "File changed (Drive)", registry::NodeKind::Trigger);
  t.description =
      "Starts the pipeline when one of the Drive files you choose changes (edited, renamed, moved to the bin). Several "
      "edits between two checks start it once.";
  t.category = "google";
  t.icon = "drive";
  t.summary = "{files}";
  t.inputs = {{"account", "Drive", registry::DataKind::Account}};
  t.outputs = {{"out", "The file", registry::DataKind::Json}};
  t.suggest_next = {"local.notify.desktop", "logic.if"};
  t.keywords = {"drive", "file", "changed", "edited", "updated", "docs", "sheets", "trigger"};
  t.scopes = {kDriveFileScope};
  t.poll_cost = registry::PollCost{"Drive", "quota units", 100, 0, "", false, 400'000'000, true, false};
  Json values = Json::array();
  Json labels = Json::array();
  // Values and labels are paired by position, so both lists need the same order and length.
  for (std::string_view v : registry::poll_interval_values()) values.push_back(v);
  for (std::string_view l : registry::poll_interval_labels()) labels.push_back(l);
  registry::SchemaParts p;
  // Added with an empty schema to hold its place among the settings; add_picked_files_setting
  // below supplies the title, help text and limit.
  registry::add_setting(p, "files", Json::object(), Json::array());
  registry::add_setting(p, "ignoreMine", Json{{"type", "boolean"}, {"title", "Skip changes I made"}}, true);
  registry::add_setting(p, "every", Json{{"type", "string"}, {"title", "Check every"}, {"enum", values}, {"enumLabels", labels}}, "5");
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"every"});
  add_picked_files_setting(t.config_schema, "", "Files",
                           "Choose them with Google's picker; Talvick can open only the files picked here.", kMostChosenFiles);
  // Not in the item itself: it is worked out from changedAt as readable text, so renaming that
  // field would break it.
  registry::OutputField when{"when", "When it changed, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true};
  when.derived = registry::Derivation{"changedAt", registry::DerivedText::Readable};
  t.output_fields = {{"fileId", "The file's ID in Drive", "1AbCdEfGhIjKlMnOp", FieldKind::Text, false},
                     {"name", "The file's name", "Q4 plan", FieldKind::Text, false},
                     {"url", "Opens the file", "https://docs.google.com/document/d/1AbC\u2026/edit", FieldKind::Link, false},
                     {"mimeType", "The file's type", "application/vnd.google-apps.document", FieldKind::Text, false},
                     {"modifiedTime", "When it was last changed", "2026-10-27T11:30:00Z", FieldKind::Time, true},
                     {"by", "Who changed it last", "Bo Berg", FieldKind::Text, true},
                     {"byMe", "You changed it", "false", FieldKind::YesNo, false},
                     {"trashed", "It's in the trash", "false", FieldKind::YesNo, false},
                     {"removed", "You can't see it any more", "false", FieldKind::YesNo, false},
                     {"changedAt", "When Drive noted the change", "2026-10-27T11:30:05Z", FieldKind::Time, false},
                     when};
  t.check_fn = check_files_chosen;
  t.run_fn = file_change_trigger_run;
  // The interval is read from the settings passed in at each call, not fixed when the type is
  // defined.
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("google", settings); }, true, false, {}};
  return t;
}

}  // namespace talvick::pipelines::nodes::google
