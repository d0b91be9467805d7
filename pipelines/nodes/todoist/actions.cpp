// Todoist's task steps. Create and Complete act at once (Todoist undoes either with one click) and
// a test run only describes them; Comment asks first through the gate.
#include "pipelines/nodes/todoist/actions.h"

#include <charconv>

#include <fmt/format.h>

#include "core/endpoints.h"

#include "core/text.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/todoist/lookups.h"
#include "pipelines/nodes/todoist/todoist.h"
#include "pipelines/registry/gate.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::todoist {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

constexpr std::string_view kNoAccount =
    "Choose a Todoist account in this step's settings, or put it after a Todoist trigger.";

// A missing member, a member of another type and a non-object all read as an empty string, so
// callers only have to test for blank. A setting stored as the number 5 reads as empty, not as
// "5".
std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// For failures that a second attempt would only repeat, since the settings and input stay the
// same.
StepOutcome plain(std::string_view message) { return StepFailed{registry::not_retryable(std::string(message))}; }

// Folds only A–Z, byte by byte: "INBOX" equals "Inbox", but "É" and "é" differ. The length test
// also keeps b[i] in range.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// A blank name succeeds with no value, while an unknown name is an error, so callers test the
// result first and the optional inside it second.
ApiOr<std::optional<std::string>> find_todoist_project(engine::PipelineHost& host, const std::string& account,
                                                       std::string_view name) {
  const std::string wanted(core::trim(name));
  if (wanted.empty()) return std::optional<std::string>{};
  auto projects = todoist_projects(host, account);
  if (!projects) return std::unexpected(std::move(projects.error()));
  for (const auto& [id, project_name] : *projects)
    if (same_name(project_name, wanted)) return std::optional<std::string>{id};
  return std::unexpected(engine::ApiError::plain(fmt::format("There's no Todoist project called “{}”.", wanted), 404));
}

// Fills the templates without sending anything. The content member is there even when blank, so
// the caller can test it; a blank description or due date is left out of the body.
Json todoist_new_task_body(const Json& settings, const Json& input) {
  auto rendered = [&](const char* key) { return store::render_template(text_of(settings, key), input); };
  Json body = {{"content", std::string(core::trim(rendered("title")))}};
  // Trimmed only for the test: the notes go out as rendered, with their own indentation and line
  // breaks, while title and due are sent trimmed.
  if (std::string notes = rendered("notes"); !core::trim(notes).empty()) body["description"] = std::move(notes);
  if (std::string due(core::trim(rendered("due"))); !due.empty()) body["due_string"] = std::move(due);
  const std::string priority = text_of(settings, "priority");
  body["priority"] = priority == "p1" ? 4 : priority == "p2" ? 3 : priority == "p3" ? 2 : 1;
  return body;
}

// The refusals and the test run come before the host is fetched, so neither sends a request. The
// project is resolved before the POST, so a wrong name fails with no task made.
StepOutcome todoist_create_task_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  Json body = todoist_new_task_body(settings, input);
  if (body["content"].get<std::string>().empty()) return plain("The task is empty.");
  // The body shown has no project_id, because the name is looked up only on a real run.
  if (context.testing == registry::DryRun::Yes) return StepOutput{{{"dryRun", true}, {"wouldCreate", body}}, {}};
  engine::PipelineHost& host = engine::pipeline_host(context);
  const std::string project = text_of(settings, "project");
  auto project_id = find_todoist_project(host, *context.account, project);
  if (!project_id) return StepFailed{engine::step_error_from_api(std::move(project_id.error()))};
  // The first star opens the result, the second the optional. With no project chosen the member
  // stays out of the body.
  if (*project_id) body["project_id"] = **project_id;
  engine::ApiRequest request;
  request.method = "POST";
  request.path = "tasks";
  request.body = engine::JsonBody{std::move(body)};
  auto created = todoist_call(host, *context.account, std::move(request));
  // A send that got no answer may have made the task: not sent again on its own.
  if (!created) return StepFailed{engine::send_error_from_api(std::move(created.error()))};
  return StepOutput{todoist_task_item(*created, project, "new"), {}};
}

// Looks at the template before it is filled: "{{subject}}" passes here, and the run still refuses
// it if it renders to nothing.
std::vector<std::string> todoist_create_task_check(const Json& settings) {
  if (core::trim(text_of(settings, "title")).empty()) return {"Task is empty"};
  return {};
}

StepOutcome todoist_complete_task_run(const registry::StepContext& context, const Json&, const Json& input) {
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  auto id = todoist_task_from_input(input);
  if (!id) return StepFailed{std::move(id.error())};
  if (context.testing == registry::DryRun::Yes) return StepOutput{{{"dryRun", true}, {"wouldComplete", *id}}, {}};
  engine::PipelineHost& host = engine::pipeline_host(context);
  engine::ApiRequest request;
  request.method = "POST";
  // The reader lets only ASCII letters and digits through.
  request.path = "tasks/" + *id + "/close";
  auto closed = todoist_call(host, *context.account, std::move(request));
  if (!closed) return StepFailed{engine::send_error_from_api(std::move(closed.error()))};
  // Starting from the input hands the earlier step's task on. Its own completed and change are
  // overwritten, so a task that arrived as "new" leaves as "completed".
  Json out = input.is_object() ? input : Json::object();
  out["completed"] = true;
  out["change"] = "completed";
  return StepOutput{std::move(out), {}};
}

// "123" and "+123" become the number 123; "12a", an empty id and 9223372036854775808, one past the
// largest value, stay text exactly as given.
Json todoist_uid_value(const std::string& id) {
  std::string_view digits = id;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  // from_chars takes a leading "-" but no "+"; "+-5" stays text.
  if (!digits.empty() && !(id.front() == '+' && digits.front() == '-')) {
    // Both tests are needed: "12a" yields 12 without an error but stops before the end, while an
    // overflow is reported only through the error code.
    auto [at, ec] = std::from_chars(digits.data(), end, value);
    if (ec == std::errc() && at == end) return value;
  }
  return id;
}

// Settles the task and the text first, then asks through the gate, then looks up people and posts.
// No comment is sent unless the gate answers Proceed.
StepOutcome todoist_comment_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  const std::string account = *context.account;
  std::string task;
  // A task reference carried by the input wins over the step's own task setting, which is read
  // only when there is none.
  if (auto pushed = trackers::input_task_for_service(input, "todoist")) {
    // A pushed reference reaches the path only when it reads as a task.
    auto ref = parse_todoist_task_ref(*pushed);
    if (!ref)
      return plain(fmt::format("“{}” isn't a Todoist task link or ID.", core::truncate_chars(*pushed, 80)));
    task = *ref;
  } else {
    auto ref = todoist_task_for_step(settings, input);
    if (!ref) return StepFailed{std::move(ref.error())};
    task = *ref;
  }
  const std::string text = store::render_template(text_of(settings, "text"), input);
  if (core::trim(text).empty()) return plain("The comment is empty.");

  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::DontAsk;
  ask.title = "Post this comment in Todoist?";
  if (auto push = trackers::push_comment_text(input))
    ask.message = *push;
  else
    ask.message = core::truncate_chars(core::trim(text), 120);
  ask.data = {{"text", text}};
  // The link is finished here and captured by value, so the function doesn't depend on this call's
  // locals.
  ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
      [link = core::endpoints()->todoist_web + "/app/task/" + task](const Json&) { return link; });
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // The gate has already settled the step's outcome, so nothing below may run.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // Read back from the gate's data rather than from the local text, so that whatever the gate
  // returns is what gets posted. That is why blank is tested a second time.
  const std::string posted = text_of(std::get<registry::Proceed>(decided).data(), "text");
  if (core::trim(posted).empty()) return plain("The comment is empty.");

  const std::string choice = text_of(settings, "mention");
  const bool wants_mention = !choice.empty() && choice != "none";
  std::vector<trackers::TrackerPerson> mentioned;
  if (wants_mention) {
    // Looked up only after the go-ahead and only when a mention is wanted. A failure here ends the
    // step before anything is posted.
    auto people = todoist_task_assignees(host, account, task, context.now_ms);
    if (!people) return StepFailed{engine::step_error_from_api(std::move(people.error()))};
    mentioned = trackers::mention_targets(choice, *people);
  }
  Json body = {{"task_id", task}};
  if (mentioned.empty()) {
    body["content"] = posted;
  } else {
    // Todoist's API has no real @-mention: the names lead the text and the people are notified.
    std::string prefix;
    Json uids = Json::array();
    for (const auto& p : mentioned) {
      // Ana and Ben give "@Ana @Ben " before the comment. Someone without a name is still notified
      // but leaves no bare "@" in the text.
      if (!p.name.empty()) prefix += "@" + p.name + " ";
      uids.push_back(todoist_uid_value(p.id));
    }
    // The limit covers names and comment together, so an overlong text loses its end and not the
    // names at its front.
    body["content"] = core::truncate_chars(prefix + posted, 15000);
    body["uids_to_notify"] = std::move(uids);
  }
  engine::ApiRequest post;
  post.method = "POST";
  post.path = "comments";
  post.body = engine::JsonBody{std::move(body)};
  auto answer = todoist_call(host, account, std::move(post));
  if (!answer) return StepFailed{engine::send_error_from_api(std::move(answer.error()))};
  // An answer without an id leaves this null. The step still succeeds, as the comment has been
  // posted, but only a text id can be remembered.
  const Json id = answer->is_object() && answer->contains("id") ? (*answer)["id"] : Json();
  if (id.is_string()) trackers::remember_own_comment(host, "todoist", account, id.get<std::string>());

  Json names = Json::array();
  for (const auto& p : mentioned) names.push_back(p.name);
  Json out = {{"commented", true}, {"taskId", task}, {"commentId", id}, {"service", "todoist"},
              {"mentioned", std::move(names)}};
  if (wants_mention && mentioned.empty()) out["mentionNote"] = "No one is assigned, so no one was mentioned.";
  return StepOutput{std::move(out), {}};
}

std::vector<std::string> todoist_comment_check(const Json& settings) {
  std::vector<std::string> problems;
  if (core::trim(text_of(settings, "text")).empty()) problems.push_back("Comment is empty");
  const std::string task(core::trim(text_of(settings, "task")));
  // A value with "{{" can't be judged until the run fills it in, and a blank one means the task
  // from the step before.
  if (!task.empty() && task.find("{{") == std::string::npos && !parse_todoist_task_ref(task))
    problems.push_back("Task isn't a Todoist task link or ID");
  return problems;
}

}  // namespace talvick::pipelines::nodes::todoist
