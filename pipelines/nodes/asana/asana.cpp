/*
 * Runs the two Asana steps that add to an existing task, posting a comment and attaching a file,
 * and builds the catalog entries for the Asana nodes, with helpers that read tasks, users and
 * workspaces over the web API. Each of the two steps settles the account and the task gid first,
 * then checks its text or file, then asks through the gate, and writes to Asana once the gate lets
 * it proceed. Both return the input with their result added, so later steps keep the earlier data.
 * Tasks are fetched with one fixed field list, and asana_task_item turns such a raw task into a
 * flat object for the steps that follow.
 */
#include "pipelines/nodes/asana/asana.h"
#include "pipelines/trackers/task_refs.h"
#include "pipelines/nodes/asana/actions.h"
#include "pipelines/nodes/asana/mine.h"
#include "pipelines/nodes/asana/project.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/local_files.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::asana {

namespace {

using engine::ApiError;
using engine::ApiRequest;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using trackers::TrackerPerson;

// Asana returns just the fields named in opt_fields, plus each object's gid. A field that
// asana_task_item reads must therefore be listed here, or it arrives missing and silently becomes
// null, empty or false in the item.
constexpr std::string_view kTaskFields =
    "name,notes,completed,completed_at,due_on,due_at,assignee.name,permalink_url,created_at,modified_at,"
    "memberships.project.name,memberships.section.name,parent.name,workspace.name";
constexpr std::string_view kNoAccount =
    "Choose an account in this step's settings, or put it after an Asana trigger.";
// Shown both when the path renders to nothing and when it isn't absolute, which is why it asks for
// the full path.
constexpr std::string_view kWhichFile =
    "Which file? Give its full path, or put this after a step that has a file.";

// A missing key, a null and a value that isn't an object all read as null, so lookups can be
// chained without checks: member_of(member_of(task, "assignee"), "name") is null for an unassigned
// task. The result is a reference into the object passed in, so it must not outlive that object.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
// Gives "" for a missing key and for a value of another type, so callers can't tell those from a
// text that is really empty.
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Taken from the configured endpoint, so links are matched against the host the API calls use. The
// fixed name covers an endpoint that doesn't parse.
std::string web_host() {
  auto url = core::parse_url(core::endpoints()->asana);
  return url ? url->host_name() : std::string("app.asana.com");
}

// Leaves the method at ApiRequest's default. The two writes below build their own request and set
// POST.
ApiRequest get(std::string path, engine::Pairs query) {
  ApiRequest r;
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

StepOutcome failed(registry::StepError e) { return StepFailed{std::move(e)}; }
// For failed reads. Failed writes go through engine::send_error_from_api instead, so keep the two
// apart when adding a call.
StepOutcome api_failed(ApiError e) { return failed(engine::step_error_from_api(std::move(e))); }
StepOutcome plain(std::string message) { return failed(registry::not_retryable(std::move(message))); }

// An account that is present but empty counts as none, so the caller can stop with kNoAccount
// before any request is made.
std::optional<std::string> account_of(const registry::StepContext& context) {
  if (context.account && !context.account->empty()) return context.account;
  return std::nullopt;
}

// The gate wants a function from the answer's data to a link. This one ignores the data and holds
// its own copy of the text, so it stays valid after the step's local strings are gone.
registry::LinkMaker fixed_link(std::string link) {
  return std::make_shared<const std::function<std::string(const Json&)>>(
      [link = std::move(link)](const Json&) { return link; });
}

// The size in this text has to agree with kMostAttachmentBytes, which is the limit passed along
// with it to both file checks.
constexpr std::string_view kTooBig = "Asana takes files up to 100 MB.";

}  // namespace

std::optional<std::string> parse_asana_task_ref(std::string_view text, std::string_view kind) {
  return trackers::parse_asana_task_ref(text, kind);
}

// Prefers a link the input already carries, because it opens the task where the user knows it. A
// link counts if it is https on Asana's host and names this same gid, so a link to another task is
// passed over. With none left, the link is built from the gid: 1208394857261934 gives the endpoint
// followed by /0/0/1208394857261934.
std::string asana_task_link(const std::string& gid, const std::vector<std::string>& links) {
  const std::string host = web_host();
  const std::string_view hosts[] = {host};
  for (const std::string& link : links) {
    auto accepted = registry::https_link_on_hosts(link, hosts);
    if (!accepted) continue;
    auto ref = parse_asana_task_ref(link, "task");
    // The lengths are compared first because std::equal gets no end for gid and would read past it
    // if ref were longer.
    if (ref && ref->size() == gid.size() &&
        std::equal(ref->begin(), ref->end(), gid.begin(), [](char a, char b) {
          // std::tolower is undefined for negative values, and a plain char above 0x7F can be
          // negative, hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return *accepted;
  }
  return core::endpoints()->asana + "/0/0/" + gid;
}

// Finds the task a step works on: the Task setting is rendered against the input, then read as a
// link or an ID. The error tells apart a setting that rendered to nothing, such as {{gid}} after a
// step that gives no gid, from text that isn't a task.
std::expected<std::string, registry::StepError> asana_step_task_gid(const Json& settings, const Json& input) {
  std::string setting = text_of(settings, "task");
  // A blank setting behaves like the default in the catalog, so clearing the box still picks up
  // the task from the step before.
  if (core::trim(setting).empty()) setting = "{{gid}}";
  const std::string rendered = store::render_template(setting, input);
  if (auto ref = parse_asana_task_ref(rendered, "task")) return *ref;
  const std::string_view trimmed = core::trim(rendered);
  if (trimmed.empty())
    return std::unexpected(registry::not_retryable(
        "Which task? Put this after an Asana trigger or Create task, or set Task."));
  // Keeps a long rendered text from filling the message. truncate_chars counts characters, while
  // the size comparison below is in bytes. That is enough to tell whether anything was cut, and
  // the ellipsis is added only then.
  std::string cut = core::truncate_chars(trimmed, 80);
  if (cut.size() < trimmed.size()) cut += "…";
  return std::unexpected(registry::not_retryable(fmt::format("“{}” isn't an Asana task link or ID.", cut)));
}

// Asks users/me first and falls back to the sign-in endpoint on a 403, where the account may not
// read users. Any other failure is returned as it is, since a second request wouldn't explain it
// better. An answer without an id becomes an error, so a caller that gets a value gets a gid that
// isn't empty.
ApiOr<std::string> asana_own_user_gid(engine::PipelineHost& host, const std::string& account) {
  auto me = engine::call_service_json(host, account, get("users/me", {{"opt_fields", "gid"}}));
  std::string gid;
  if (me) {
    gid = text_of(member_of(*me, "data"), "gid");
  } else if (me.error().status == 403) {
    // This answer isn't wrapped in "data" as the other endpoints' answers are, so "sub", the
    // user's id, is read straight from the top.
    auto info = engine::call_service_json(host, account, get("openid_connect/userinfo", {}));
    if (!info) return std::unexpected(std::move(info.error()));
    gid = text_of(*info, "sub");
  } else {
    return std::unexpected(std::move(me.error()));
  }
  if (gid.empty()) return std::unexpected(ApiError::plain("Asana didn't say which user this account is.", 502));
  return gid;
}

// Collects the pages of one task query into a single list. The caller's pairs choose the tasks,
// such as by project or assignee, while page size, fields and offset are added here. A page that
// fails drops the pages already read and returns the error, so a caller never takes a partial list
// after a failure for a full one.
ApiOr<std::vector<Json>> asana_list_tasks(engine::PipelineHost& host, const std::string& account,
                                          const engine::Pairs& pairs) {
  std::vector<Json> tasks;
  std::optional<std::string> offset;
  // Ten pages of 100 tasks, so one call returns at most 1000 tasks and makes at most ten requests,
  // however large the project is.
  for (int page = 0; page < 10; ++page) {
    engine::Pairs query = {{"limit", "100"}, {"opt_fields", std::string(kTaskFields)}};
    query.insert(query.end(), pairs.begin(), pairs.end());
    if (offset) query.emplace_back("offset", *offset);
    auto answer = engine::call_service_json(host, account, get("tasks", std::move(query)));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json& data = member_of(*answer, "data");
    if (data.is_array()) tasks.insert(tasks.end(), data.begin(), data.end());
    // On the last page next_page is null, so this lookup is null too and the loop ends. Both
    // references point into answer, which is why the offset is copied out before the next turn
    // replaces it.
    const Json& next = member_of(member_of(*answer, "next_page"), "offset");
    if (!next.is_string()) break;
    offset = next.get<std::string>();
  }
  return tasks;
}

// Gives the raw task without its "data" wrapper. If the answer has no such member the result is a
// null Json rather than an error, and member_of then reads every field of it as null.
ApiOr<Json> asana_get_task(engine::PipelineHost& host, const std::string& account, const std::string& gid) {
  auto answer = engine::call_service_json(
      host, account, get("tasks/" + gid, {{"opt_fields", std::string(kTaskFields)}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return member_of(*answer, "data");
}

// Nothing for a value without a text gid, such as the null assignee of an unassigned task. A
// missing name isn't a reason to refuse: it becomes "".
std::optional<AsanaGidName> asana_gid_name(const Json& value) {
  if (!member_of(value, "gid").is_string()) return std::nullopt;
  // Indexing a const Json needs the key to exist, which the check above has just proved.
  return AsanaGidName{value["gid"].get<std::string>(), text_of(value, "name")};
}

// The workspace setting wins and costs no request. Without it, an account with exactly one
// workspace gets that one. With two or more the step stops and asks, because picking one could put
// a task in the wrong place.
std::expected<std::string, registry::StepError> asana_workspace_gid(engine::PipelineHost& host,
                                                                    const std::string& account,
                                                                    const Json& settings) {
  const std::string setting(core::trim(text_of(settings, "workspace")));
  if (!setting.empty()) return setting;
  auto answer = engine::call_service_json(host, account, get("workspaces", {{"opt_fields", "name"}}));
  if (!answer) return std::unexpected(engine::step_error_from_api(std::move(answer.error())));
  const Json& data = member_of(*answer, "data");
  if (data.is_array() && data.size() == 1) return text_of(data[0], "gid");
  if (data.is_array() && data.size() > 1)
    return std::unexpected(registry::not_retryable("Choose a workspace in this step's settings."));
  return std::unexpected(registry::not_retryable("This Asana account has no workspace."));
}

// When a task is due, in UTC milliseconds. A text due_at decides alone, and due_on isn't tried
// after it. A due_on day has no time or zone, so it counts from its first moment on this
// computer's clock: 2026-10-20 means local midnight at the start of that day. Nothing comes back
// for a task without a due date.
std::optional<std::int64_t> asana_due_ms(const Json& task) {
  const Json& at = member_of(task, "due_at");
  if (at.is_string()) return core::parse_timestamp_ms(at.get<std::string>());
  const Json& on = member_of(task, "due_on");
  if (!on.is_string()) return std::nullopt;
  auto parts = core::parse_datetime_parts(on.get<std::string>());
  // A due_on that also carries a time is refused rather than having that time cut off.
  if (!parts || parts->kind != core::DateTimeKind::Date) return std::nullopt;
  core::LocalDateTime midnight = parts->fields;
  midnight.hour = midnight.minute = midnight.second = 0;
  return core::local_to_utc_ms(midnight);
}

// Makes the flat object that later steps read. Names and texts that fields are filled from become
// "" when missing, so they render as empty, while ids, times and the url stay null. The change
// argument is stored as given, to say why the item was produced.
Json asana_task_item(const Json& task, std::string_view change) {
  // Returns a copy, not a reference, because the lambda's return type is deduced as a plain value.
  // Nested lookups on it are fine within one statement, but a reference kept from one would
  // dangle.
  auto copied = [&](std::string_view key) { return member_of(task, key); };
  auto text = [](const Json& v) { return v.is_string() ? v : Json(""); };
  const Json& memberships = member_of(task, "memberships");
  // A task can be in several projects. The project and section of the first membership stand for
  // it, and a task in none gets an empty project and section.
  const Json first = memberships.is_array() && !memberships.empty() ? memberships[0] : Json();
  const Json& due_at = member_of(task, "due_at");
  const Json& due_on = member_of(task, "due_on");
  Json item = Json::object();
  item["gid"] = copied("gid");
  item["name"] = text(copied("name"));
  item["notes"] = text(copied("notes"));
  item["completed"] = copied("completed").is_boolean() ? copied("completed") : Json(false);
  item["completedAt"] = copied("completed_at");
  item["dueOn"] = due_on;
  item["dueAt"] = due_at;
  // The exact time wins over the day. With due_at null and due_on 2026-10-20 this is 2026-10-20,
  // and with neither it is "".
  item["due"] = due_at.is_string() ? due_at : due_on.is_string() ? due_on : Json("");
  item["assignee"] = text(member_of(copied("assignee"), "name"));
  item["assigneeGid"] = member_of(copied("assignee"), "gid");
  item["url"] = copied("permalink_url");
  item["project"] = text(member_of(member_of(first, "project"), "name"));
  item["projectGid"] = member_of(member_of(first, "project"), "gid");
  item["section"] = text(member_of(member_of(first, "section"), "name"));
  item["parent"] = member_of(copied("parent"), "name");
  item["workspace"] = member_of(copied("workspace"), "name");
  item["createdAt"] = copied("created_at");
  item["modifiedAt"] = copied("modified_at");
  item["change"] = change;
  return item;
}

// Goes through the text once, so an ampersand written by a replacement isn't escaped again: R&D
// becomes R&amp;D and stays so. Quotes are covered because the result is also used inside an
// attribute value.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Posts a comment, with an optional mention of the assignee. Account, task and text are settled
// before the gate, so the user isn't asked about a comment that couldn't be posted. The assignee
// is looked up after it, so a declined comment costs no request here.
StepOutcome asana_add_comment_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto account = account_of(context);
  if (!account) return plain(std::string(kNoAccount));
  std::string gid;
  // A task that came in with the input takes precedence over the Task setting. If it doesn't read
  // as a task the step stops there and doesn't fall back to the setting, which could name a
  // different task.
  if (auto pushed = trackers::input_task_for_service(input, "asana")) {
    // A pushed reference reaches the path only when it reads as a task.
    auto ref = parse_asana_task_ref(*pushed, "task");
    if (!ref) return plain(fmt::format("“{}” isn't an Asana task link or ID.", core::truncate_chars(*pushed, 80)));
    gid = *ref;
  } else {
    auto ref = asana_step_task_gid(settings, input);
    if (!ref) return failed(std::move(ref.error()));
    gid = *ref;
  }
  const std::string text = store::render_template(text_of(settings, "text"), input);
  if (core::trim(text).empty()) return plain("The comment is empty.");

  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "Post this comment in Asana?";
  // What the user is asked about: the pushed comment's own text if the input has one, otherwise
  // the first 120 characters. The full text goes along in data.
  if (auto push = trackers::push_comment_text(input))
    ask.message = *push;
  else
    ask.message = core::truncate_chars(core::trim(text), 120);
  ask.data = {{"task", gid}, {"text", text}};
  ask.link = fixed_link(asana_task_link(gid, trackers::task_refs_from_input(settings, "task", input)));
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // The gate has already settled the step's outcome, so it is returned here and nothing is sent.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // The text is read back from the gate's data instead of reusing the local one, so what gets
  // posted is what was let through. That is why the check for an empty comment is repeated.
  const std::string posted = text_of(std::get<registry::Proceed>(decided).data(), "text");
  if (core::trim(posted).empty()) return plain("The comment is empty.");

  const std::string choice = text_of(settings, "mention");
  // A missing setting and "none" both mean no mention, and both skip the extra request for the
  // task.
  const bool wants_mention = !choice.empty() && choice != "none";
  std::vector<TrackerPerson> mentioned;
  if (wants_mention) {
    auto task = asana_get_task(host, *account, gid);
    if (!task) return api_failed(std::move(task.error()));
    std::vector<TrackerPerson> people;
    // The assignee is the one person who can be mentioned, so the list holds one entry or, for an
    // unassigned task, none.
    if (auto a = asana_gid_name(member_of(*task, "assignee"))) people.push_back({a->gid, a->name, std::nullopt});
    mentioned = trackers::mention_targets(choice, people);
  }
  Json data = Json::object();
  // Without a mention the comment goes out as plain text. Asana makes mentions from links in
  // html_text, so that form is used just when there is someone to mention.
  if (mentioned.empty()) {
    data["text"] = core::truncate_chars(posted, 60000);
  } else {
    std::string html = "<body>";
    // An empty link with the user's gid is enough, since Asana fills in the name. The mentions
    // stand before the comment, each followed by a space.
    for (const TrackerPerson& p : mentioned) html += "<a data-asana-gid=\"" + html_escape(p.id) + "\"></a> ";
    // Cut first, escaped second. The other way round, the cut could fall inside an entity and
    // leave broken HTML, which Asana rejects.
    html += html_escape(core::truncate_chars(posted, 60000)) + "</body>";
    data["html_text"] = html;
  }
  ApiRequest post;
  post.method = "POST";
  post.path = "tasks/" + gid + "/stories";
  post.body = engine::JsonBody{Json{{"data", std::move(data)}}};
  auto answer = engine::call_service_json(host, *account, std::move(post));
  if (!answer) return failed(engine::send_error_from_api(std::move(answer.error())));
  const Json& story = member_of(*answer, "data");
  if (member_of(story, "gid").is_string())
    trackers::remember_own_comment(host, "asana", *account, story["gid"].get<std::string>());

  // The input's fields are carried over and the results added on top. Input that isn't an object
  // can't carry any, so the output then starts from the task's gid, and later steps can still use
  // {{gid}}.
  Json out = input.is_object() ? input : Json{{"gid", gid}};
  out["comment"] = {{"gid", member_of(story, "gid")}, {"text", posted}};
  Json names = Json::array();
  for (const TrackerPerson& p : mentioned) names.push_back(p.name);
  out["mentioned"] = std::move(names);
  // Tells the user why a mention they asked for is missing. The comment itself has been posted by
  // then, so this is a note and not a failure.
  if (wants_mention && mentioned.empty()) out["mentionNote"] = "No one is assigned, so no one was mentioned.";
  return StepOutput{std::move(out), {}};
}

// Uploads one local file to a task. The file is checked before the gate, so the question shows a
// real name and size, and its contents are read after it, so nothing is loaded for an upload the
// user declines.
StepOutcome asana_attach_file_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto account = account_of(context);
  if (!account) return plain(std::string(kNoAccount));
  auto gid = asana_step_task_gid(settings, input);
  if (!gid) return failed(std::move(gid.error()));
  const std::string rendered(core::trim(store::render_template(text_of(settings, "path"), input)));
  if (rendered.empty()) return plain(std::string(kWhichFile));
  // The home shorthand is expanded before the absolute check, otherwise a path starting with ~
  // would be turned down as relative.
  const std::filesystem::path path = registry::expand_home(rendered);
  if (registry::holds_nul(path)) return plain(std::string(registry::kNulInPath));
  if (!path.is_absolute()) return plain(std::string(kWhichFile));
  auto file = registry::check_upload_file(path, path.string(), kMostAttachmentBytes, kTooBig);
  if (!file) return failed(std::move(file.error()));
  // A reference into file, which therefore has to stay in place until the request is built.
  const std::string& name = file->name;

  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "Attach this file in Asana?";
  ask.message = fmt::format("{} → task {}", name, *gid);
  // Here the data describes the upload for the question. Unlike the comment step, nothing is read
  // back from it: the upload uses the file and gid settled above.
  ask.data = {{"task", *gid}, {"file", name}, {"path", file->shown}, {"size", file->size}};
  ask.link = fixed_link(asana_task_link(*gid, trackers::task_refs_from_input(settings, "task", input)));
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);

  // Opened only now and checked again (registry::read_upload_file).
  auto read = registry::read_upload_file(*file, kMostAttachmentBytes, kTooBig);
  if (!read) return failed(std::move(read.error()));
  std::string bytes = std::move(*read);

  // Control characters (C0, DEL and C1), double quotes and backslashes are left out.
  std::string part_name;
  // Builds the name that goes into the multipart header, where a quote or a line break would end
  // the value early. For example, a"b.pdf becomes ab.pdf.
  for (std::size_t at = 0; at < name.size(); ++at) {
    const auto u = static_cast<unsigned char>(name[at]);
    // In UTF-8 the C1 controls are two bytes, C2 followed by 80 to 9F, so they are recognized as a
    // pair. Looking at the second byte alone would damage other characters that contain it. C2 A0,
    // a no-break space, is outside the range and is kept.
    if (u == 0xC2 && at + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[at + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Steps over the second byte, and the loop's own increment steps over the first. Without
        // it a stray continuation byte would stay in the name.
        ++at;
        continue;
      }
    }
    if (u < 0x20 || u == 0x7F || u == '"' || u == '\\') continue;
    part_name += name[at];
  }
  // A name made of nothing but dropped characters or spaces still needs something to be sent as.
  if (core::trim(part_name).empty()) part_name = "file";
  engine::MultipartBody body;
  // Asana takes the task to attach to as an ordinary form field, so this part has no file name or
  // content type.
  body.parts.push_back({"parent", *gid, std::nullopt, std::nullopt});
  body.parts.push_back({"file", std::move(bytes), part_name, "application/octet-stream"});
  ApiRequest post;
  post.method = "POST";
  post.path = "attachments";
  post.body = std::move(body);
  auto answer = engine::call_service_json(host, *account, std::move(post));
  if (!answer) return failed(engine::send_error_from_api(std::move(answer.error())));
  const Json& data = member_of(*answer, "data");
  Json out = input.is_object() ? input : Json{{"gid", *gid}};
  out["attachment"] = {{"gid", member_of(data, "gid")},
                       {"name", member_of(data, "name")},
                       {"url", member_of(data, "permanent_url")}};
  return StepOutput{std::move(out), {}};
}

// ---------------------------------------------------------------------------------------------
// Catalog

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using registry::Port;
using store::NodeKind;

// Shared by the actions that work on an existing task, which is all of them except Create task.
// Each pairs it with the default {{gid}}.
Json task_property() {
  return {{"type", "string"},
          {"title", "Task"},
          {"description", "{{gid}} is the task from the step before. Or a task's link or ID."},
          {"maxLength", 300}};
}

// The common shape of an Asana action: one input, one task output, a confirm and practice setting,
// and retries. It sets a single scope and no keywords, summary or output fields, so callers fill
// those in on the returned value.
NodeType task_action(std::string_view type_id, std::string_view title, std::string_view description,
                     std::string_view icon, Json properties, Json order, Json defaults,
                     std::string_view confirm_title, std::string_view practice_title, std::string_view scope,
                     registry::RunFunction run) {
  NodeType t = registry::new_node_type(type_id, title, NodeKind::Action);
  t.description = description;
  t.category = "asana";
  t.icon = icon;
  t.inputs = {Port{"in", "Data", DataKind::Any}};
  t.outputs = {Port{"out", "The task", DataKind::Task}};
  t.suggest_next = {"local.notify.desktop"};
  t.scopes = {scope};
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"order", std::move(order)}};
  // This and the next call add their settings to both the schema and the defaults, so they must
  // run before the two are moved into the node type.
  registry::add_confirm_practice_settings(schema, defaults, confirm_title, practice_title);
  registry::add_retries_setting(schema, defaults, 0);
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  // Right for steps that return their input with something added, as the comment and file steps
  // do. Steps whose output is described by task_fields() turn it off again.
  t.passes_on = true;
  t.run_fn = std::move(run);
  return t;
}

}  // namespace

// Lists the Asana node types in order: provider, account, service, the types from the project and
// mine lists, then the actions. The setting definitions are built once for Create task and copied
// into the other actions, so a change to one of them reaches several steps.
std::vector<NodeType> asana_catalog() {
  using registry::LinkEntry;
  std::vector<NodeType> types;
  types.push_back(registry::provider_entry(
      LinkEntry{"asana.provider", "Asana", "Groups your Asana accounts. Add an account after it.", "asana", "asana",
                {"asana", "tasks", "projects", "todo"}, {"asana.account"}},
      "asana"));
  NodeType account = registry::account_entry(
      LinkEntry{"asana.account", "Asana account",
                "One Asana account: a personal access token you paste, or a sign-in through your own Asana app. "
                "Talvick never sees your password. Add Asana tasks after it.",
                "asana", "asana", {"login", "sign in", "token", "asana"}, {"asana.tasks"}},
      Port{"services", "Services", DataKind::Account});
  types.push_back(std::move(account));
  NodeType tasks = registry::new_node_type("asana.tasks", "Asana tasks", NodeKind::Service);
  tasks.description =
      "Asana tasks for the account it's connected to. Add a trigger after it. Actions linked to it on top (Sends "
      "as) use its account; others use the account of the steps before them, or the one picked in their settings.";
  tasks.category = "asana";
  tasks.icon = "task";
  tasks.inputs = {Port{"account", "Account", DataKind::Account}};
  tasks.outputs = {Port{"asana", "Asana", DataKind::Account}};
  tasks.keywords = {"asana", "task", "project", "todo"};
  tasks.suggest_next = {"asana.trigger.new_task",    "asana.trigger.assigned_to_me", "asana.trigger.task_completed",
                        "asana.trigger.comment_added", "asana.trigger.due_soon",     "asana.trigger.quiet",
                        "asana.trigger.past_due"};
  types.push_back(std::move(tasks));
  for (NodeType& t : asana_project_types()) types.push_back(std::move(t));
  for (NodeType& t : asana_mine_types()) types.push_back(std::move(t));

  // Filled inside the block below, where the shared props exist, but used after it, so that these
  // two actions come later in the list than the comment step.
  Json subtask_props;
  Json move_props;
  {
    // For the one-line text settings. Longer text gets its format added afterwards, as notes does.
    auto text_prop = [](std::string_view title, std::string_view description, int max) {
      return Json{{"type", "string"}, {"title", title}, {"description", description}, {"maxLength", max}};
    };
    Json notes = text_prop("Description", "The task's description, as plain text. Fields work.", 20000);
    notes["format"] = "textarea";
    Json due = text_prop("Due",
                         "A day, 2026-10-20, or a day and time, 2026-10-20 17:00 (on this computer's clock). Fields: "
                         "{{dueDate}} from an AI step. A date that can't be read stops the step before you're asked.",
                         100);
    due["x-fields"] = {"time"};
    Json props = {{"workspace", {{"type", "string"},
                                 {"title", "Workspace"},
                                 {"description", "Listed from the connected Asana account. Projects and sections below come from it."},
                                 {"format", "asanaWorkspace"},
                                 {"maxLength", 40}}},
                  {"project", {{"type", "string"},
                               {"title", "Project"},
                               {"description", "The project it goes in. None: it goes to the assignee's My tasks."},
                               {"format", "asanaProject"},
                               {"maxLength", 300}}},
                  {"section", {{"type", "string"},
                               {"title", "Section"},
                               {"description", "A section of the project above, or none to leave sections alone."},
                               {"format", "asanaSection"},
                               {"maxLength", 40}}},
                  {"name", text_prop("Name", "The task's name. Fields are filled in, e.g. {{subject}}.", 1000)},
                  {"notes", notes},
                  {"due", due},
                  {"assignee", text_prop("Assignee", "me, someone's email address in the workspace, or empty for nobody.", 200)}};
    props["assignee"]["x-fields"] = {"email"};
    // props is copied here, not moved, because the update, subtask and move settings below are
    // still taken from it. The assignee starts as "me", so a new task isn't left without an owner
    // by default.
    NodeType create = task_action(
        "asana.action.create_task", "Create task (Asana)",
        "Adds a task to a project (or to My tasks). Use {{field}} to fill in data from earlier steps, such as "
        "{{title}} and {{dueDate}} from “Extract a task”. Asks you first unless you turn that off.",
        "task", props, {"workspace", "project", "section", "name", "notes", "due", "assignee"},
        {{"workspace", ""}, {"project", ""}, {"section", ""}, {"name", ""}, {"notes", ""}, {"due", ""},
         {"assignee", "me"}},
        "Ask me before creating it (recommended)", "Practice mode: log the task, create nothing", "tasks:write",
        asana_create_task_run);
    // Of the actions built here this is the one with a check on its settings, in addition to the
    // checks made when it runs.
    create.check_fn = asana_create_task_check;
    create.passes_on = false;
    create.summary = "{name}";
    create.keywords = {"asana", "task", "create", "add", "new", "todo"};
    create.output_fields = task_fields();
    types.push_back(std::move(create));
    // These are copies, so the new titles and descriptions set below don't show up in Create task
    // or Add subtask.
    Json update_props = {{"task", task_property()},
                         {"name", props["name"]},
                         {"notes", props["notes"]},
                         {"replaceDescription",
                          {{"type", "boolean"},
                           {"title", "Replace the description instead"},
                           {"description",
                            "Puts the text above in the task's description, replacing what's there, instead of "
                            "adding a comment."}}},
                         {"due", props["due"]},
                         {"assignee", props["assignee"]}};
    update_props["name"]["description"] =
        "The task's name. Fields are filled in, e.g. {{subject}}. Empty leaves it as it is.";
    // The key stays "notes" though the box is called Comment: the same text is either posted as a
    // comment or, with replaceDescription on, becomes the description.
    update_props["notes"]["title"] = "Comment";
    update_props["notes"]["description"] =
        "Posted on the task as a new comment, as you. Fields are filled in, e.g. {{summary}}. With \"Replace the "
        "description instead\" on, it replaces the task's description. Empty posts nothing.";
    update_props["due"]["description"] = props["due"]["description"].get<std::string>() + " Empty leaves it as it is.";
    update_props["assignee"]["description"] =
        "me, someone's email address in the workspace, or empty to leave it as it is.";
    // Every default except the task is empty or off, and the assignee is "" rather than "me" as in
    // Create task. An update that sets just a due date would otherwise also reassign the task.
    NodeType update = task_action(
        "asana.action.update_task", "Update task (Asana)",
        "Changes a task's name, due date or assignee, and adds a comment (or, with the switch on, replaces the "
        "description). Fields left empty stay as they are. Asks you first unless you turn that off.",
        "task", std::move(update_props), {"task", "name", "notes", "replaceDescription", "due", "assignee"},
        {{"task", "{{gid}}"}, {"name", ""}, {"notes", ""}, {"replaceDescription", false}, {"due", ""},
         {"assignee", ""}},
        "Ask me before changing it (recommended)", "Practice mode: log the change, change nothing", "tasks:write",
        asana_update_task_run);
    // Replaces the single scope set by task_action, since the notes may be posted as a comment,
    // which needs stories:write as well.
    update.scopes = {"tasks:write", "stories:write"};
    update.passes_on = false;
    update.keywords = {"asana",  "task", "update", "change", "edit", "assign", "due date", "reschedule",
                       "comment", "description"};
    update.output_fields = task_fields();
    // Added to the usual task fields and marked as optional, since an update without notes, or one
    // that replaces the description, adds no comment.
    update.output_fields.push_back(registry::output_field(
        "comment", FieldKind::Object, "The comment added, if any: gid, text", "text: Done, see the doc", true));
    types.push_back(std::move(update));
    subtask_props = {{"task", task_property()},
                     {"name", props["name"]},
                     {"notes", props["notes"]},
                     {"due", props["due"]},
                     {"assignee", props["assignee"]}};
    move_props = {{"task", task_property()},
                  {"workspace", props["workspace"]},
                  {"project", props["project"]},
                  {"section", props["section"]}};
    // Changes the copy for this step. In Create task the same setting says what happens without a
    // project.
    move_props["project"]["description"] = "The project whose section it moves to.";
    NodeType complete = task_action(
        "asana.action.complete_task", "Complete task (Asana)",
        "Marks a task complete. Asks you first unless you turn that off.",
        "check", {{"task", task_property()}}, {"task"}, {{"task", "{{gid}}"}},
        "Ask me before completing it (recommended)", "Practice mode: log it, complete nothing", "tasks:write",
        asana_complete_task_run);
    complete.passes_on = false;
    complete.keywords = {"asana", "task", "complete", "done", "finish", "close", "check off"};
    complete.output_fields = task_fields();
    types.push_back(std::move(complete));
  }

  Json mention = trackers::add_mention_setting();
  Json text = {{"type", "string"},
               {"title", "Comment"},
               {"description", "The comment's text, posted as you. Fields are filled in, e.g. {{summary}}."},
               {"format", "textarea"},
               {"maxLength", 20000}};
  // Keeps passes_on, so the output fields below name what the step adds and not the input's own
  // fields. The mention default "none" is the value asana_add_comment_run takes as mentioning no
  // one.
  NodeType comment = task_action(
      "asana.action.add_comment", "Add comment (Asana)",
      "Comments on a task. Use {{field}} to fill in data from earlier steps, such as {{summary}} or {{reply}} from "
      "an AI step. Asks you first unless you turn that off.",
      "comment", {{"task", task_property()}, {"text", text}, {"mention", mention}}, {"task", "text", "mention"},
      {{"task", "{{gid}}"}, {"text", ""}, {"mention", "none"}}, "Ask me before posting it (recommended)",
      "Practice mode: log the comment, post nothing", "stories:write", asana_add_comment_run);
  comment.summary = "{text}";
  comment.keywords = {"asana", "task", "comment", "reply", "note", "post"};
  comment.output_fields = {
      registry::output_field("comment", FieldKind::Object, "The comment added: gid, text", "text: Done, see the doc"),
      registry::output_field("mentioned", FieldKind::List, "Names mentioned in the comment", "Marit", true),
      registry::output_field("mentionNote", FieldKind::Text, "Why no one was mentioned (when asked to)",
                             "No one is assigned, so no one was mentioned.", true),
      registry::output_field("gid", FieldKind::Text, "The task's ID (when the input had none)", "1208394857261934",
                             true)};
  types.push_back(std::move(comment));

  // The task setting here is the parent. The assignee starts as "me", as in Create task.
  NodeType subtask = task_action(
      "asana.action.add_subtask", "Add subtask (Asana)", "Adds a subtask under a task. Asks you first unless you turn that off.",
      "task", std::move(subtask_props), {"task", "name", "notes", "due", "assignee"},
      {{"task", "{{gid}}"}, {"name", ""}, {"notes", ""}, {"due", ""}, {"assignee", "me"}},
      "Ask me before adding it (recommended)", "Practice mode: log the subtask, add nothing", "tasks:write",
      asana_add_subtask_run);
  subtask.passes_on = false;
  subtask.summary = "{name}";
  subtask.keywords = {"asana", "task", "subtask", "child", "checklist"};
  subtask.output_fields = task_fields();
  types.push_back(std::move(subtask));
  NodeType move = task_action(
      "asana.action.move_to_section", "Move to section (Asana)",
      "Moves a task to a section (column) of a project. Asks you first unless you turn that off.", "move",
      std::move(move_props), {"task", "workspace", "project", "section"},
      {{"task", "{{gid}}"}, {"workspace", ""}, {"project", ""}, {"section", ""}},
      "Ask me before moving it (recommended)", "Practice mode: log the move, move nothing", "tasks:write",
      asana_move_to_section_run);
  move.passes_on = false;
  move.summary = "{sectionName}";
  move.keywords = {"asana", "task", "move", "section", "column", "board", "status"};
  move.output_fields = task_fields();
  types.push_back(std::move(move));

  Json path = {{"type", "string"},
               {"title", "File"},
               {"description",
                "{{path}} is the file from the step before, such as one the folder watcher found. Or a file's path "
                "on this computer."},
               {"maxLength", 2000}};
  // Both defaults are fields, so placed after a step that gives a gid and a path it works without
  // any settings. If those come from different steps, one of the two has to be set by hand.
  NodeType attach = task_action(
      "asana.action.attach_file", "Attach file (Asana)",
      "Attaches a file from this computer to a task: the file from the step before (a folder watcher, say), or a "
      "path. Up to 100 MB. Asks you first unless you turn that off.",
      "attach", {{"task", task_property()}, {"path", path}}, {"task", "path"},
      {{"task", "{{gid}}"}, {"path", "{{path}}"}}, "Ask me before attaching it (recommended)",
      "Practice mode: log it, attach nothing", "attachments:write", asana_attach_file_run);
  attach.keywords = {"asana", "task", "attach", "file", "upload", "attachment"};
  attach.output_fields = {
      registry::output_field("attachment", FieldKind::Object, "The file attached: gid, name, url", "name: report.pdf"),
      registry::output_field("gid", FieldKind::Text, "The task's ID (when the input had none)", "1208394857261934",
                             true)};
  types.push_back(std::move(attach));
  return types;
}

}  // namespace talvick::pipelines::nodes::asana
