#include "pipelines/nodes/todoist/todoist.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/text.h"
#include "pipelines/trackers/task_refs.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::todoist {

namespace {

using engine::ApiError;
using engine::ApiRequest;

// Bounds each paging loop, so a cursor that never runs out can't hold a step forever. Reaching it
// is not an error: the pages read so far are returned as a success.
constexpr int kMostRequests = 10;

// Gives a shared null for a missing key or a non-object, which lets lookups be chained without
// checks between them. The result refers into the object, so the object must outlive it.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

ApiRequest get(std::string path, engine::Pairs query) {
  ApiRequest r;
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

// Fractions, text and unsigned values above the signed 64-bit maximum count as 0, so 1.5 sorts as
// 0 and no conversion overflows.
std::int64_t whole_or_zero(const Json& v) {
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() >
                                                              static_cast<std::uint64_t>(
                                                                  std::numeric_limits<std::int64_t>::max())))
    return v.get<std::int64_t>();
  return 0;
}

}  // namespace

ApiError todoist_wait(ApiError error) {
  if (error.status != 429 || error.kind != engine::ApiErrorKind::Plain) return error;
  const Json& after = member_of(member_of(error.body, "error_extra"), "retry_after");
  if (!after.is_number()) return error;
  const double seconds = std::max(after.get<double>(), 1.0);
  const double ms = seconds * 1000.0;
  error.kind = engine::ApiErrorKind::Wait;
  // Converting a double beyond the integer's range is undefined in C++, so a huge delay is set to
  // the largest value before the cast.
  error.wait_ms = ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                      ? std::numeric_limits<std::uint64_t>::max()
                      : static_cast<std::uint64_t>(ms);
  return error;
}

ApiOr<Json> todoist_call(engine::PipelineHost& host, const std::string& account, ApiRequest request) {
  auto answer = engine::call_service_json(host, account, std::move(request));
  if (answer) return answer;
  return std::unexpected(todoist_wait(std::move(answer.error())));
}

ApiOr<std::monostate> todoist_read_pages(
    engine::PipelineHost& host, const std::string& account, std::string_view path, const engine::Pairs& pairs,
    const std::function<bool(const engine::ApiResponse& answer, std::string& next)>& read) {
  std::optional<std::string> cursor;
  for (int i = 0; i < kMostRequests; ++i) {
    engine::Pairs query = {{"limit", "200"}};
    query.insert(query.end(), pairs.begin(), pairs.end());
    if (cursor) query.emplace_back("cursor", *cursor);
    ApiRequest request = get(std::string(path), std::move(query));
    request.answer_as_text = true;
    auto answer = host.account_call(account, std::move(request));
    if (!answer) return std::unexpected(todoist_wait(std::move(answer.error())));
    std::string next;
    // The page is handed over before the cursor is looked at, so the last page is read too.
    const bool enough = read(*answer, next);
    if (next.empty() || enough) break;
    cursor = std::move(next);
  }
  return std::monostate{};
}

ApiOr<std::vector<Json>> todoist_list_all(engine::PipelineHost& host, const std::string& account,
                                          std::string_view path, const engine::Pairs& pairs, std::string_view key,
                                          std::size_t most) {
  std::vector<Json> out;
  std::optional<std::string> cursor;
  for (int i = 0; i < kMostRequests; ++i) {
    engine::Pairs query = {{"limit", "200"}};
    query.insert(query.end(), pairs.begin(), pairs.end());
    if (cursor) query.emplace_back("cursor", *cursor);
    auto answer = todoist_call(host, account, get(std::string(path), std::move(query)));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json& items = member_of(*answer, key);
    if (items.is_array()) out.insert(out.end(), items.begin(), items.end());
    const std::string next = text_of(*answer, "next_cursor");
    // Tested after the whole page is added: with most at 25 and a page of 200, all 200 are
    // returned.
    if (next.empty() || out.size() >= most) break;
    cursor = next;
  }
  return out;
}

ApiOr<std::vector<Json>> todoist_sections(engine::PipelineHost& host, const std::string& account,
                                          const std::string& project) {
  auto sections = todoist_list_all(host, account, "sections", {{"project_id", project}}, "results",
                                   std::numeric_limits<std::size_t>::max());
  if (!sections) return sections;
  // A null or missing order_key reads as empty text and sorts first. The sort is stable, so
  // sections equal in both keys keep the order they arrived in.
  std::stable_sort(sections->begin(), sections->end(), [](const Json& a, const Json& b) {
    const std::string ka = text_of(a, "order_key"), kb = text_of(b, "order_key");
    if (ka != kb) return ka < kb;
    return whole_or_zero(member_of(a, "section_order")) < whole_or_zero(member_of(b, "section_order"));
  });
  return sections;
}

ApiOr<std::vector<std::pair<std::string, std::string>>> todoist_projects(engine::PipelineHost& host,
                                                                        const std::string& account) {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<std::string> cursor;
  for (int i = 0; i < kMostRequests; ++i) {
    engine::Pairs query = {{"limit", "200"}};
    if (cursor) query.emplace_back("cursor", *cursor);
    auto answer = engine::call_service_json(host, account, get("projects", std::move(query)));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json& results = member_of(*answer, "results");
    if (results.is_array())
      for (const Json& p : results)
        if (member_of(p, "id").is_string()) out.emplace_back(p["id"].get<std::string>(), text_of(p, "name"));
    const Json& next = member_of(*answer, "next_cursor");
    // Only a cursor that isn't text ends this loop. An empty text cursor is sent on, so such
    // answers run to the request cap.
    if (!next.is_string()) break;
    cursor = next.get<std::string>();
  }
  return out;
}

std::optional<std::string> parse_todoist_task_ref(std::string_view text) {
  return trackers::parse_todoist_task_ref(text);
}

std::expected<std::string, registry::StepError> todoist_task_from_input(const Json& input) {
  // The id must be text: an item with the number 42 as its id is refused even when its service is
  // right.
  if (member_of(input, "id").is_string() && text_of(input, "service") == "todoist") return input["id"].get<std::string>();
  return std::unexpected(registry::not_retryable(
      "There's no Todoist task here. Connect this after a Todoist trigger or Create task."));
}

// The template is rendered before the blank test, so a placeholder that renders to nothing falls
// back to the incoming item. Text that is there but can't be read is an error and never falls
// back.
std::expected<std::string, registry::StepError> todoist_task_for_step(const Json& settings, const Json& input) {
  const std::string rendered = store::render_template(text_of(settings, "task"), input);
  const std::string_view trimmed = core::trim(rendered);
  if (trimmed.empty()) return todoist_task_from_input(input);
  if (auto ref = parse_todoist_task_ref(trimmed)) return *ref;
  std::string cut = core::truncate_chars(trimmed, 80);
  // Both sizes are in bytes, so a smaller one means characters were cut off and the ellipsis is
  // due.
  if (cut.size() < trimmed.size()) cut += "…";
  return std::unexpected(registry::not_retryable(fmt::format("“{}” isn't a Todoist task link or ID.", cut)));
}

// Text members that are missing become empty text, while completedAt, priority, labels, projectId
// and createdAt become null. Only a boolean true in checked counts as completed.
Json todoist_task_item(const Json& task, std::string_view project, std::string_view change) {
  const std::string id = text_of(task, "id");
  const std::string due = text_of(member_of(task, "due"), "date");
  Json item = Json::object();
  item["id"] = id;
  item["gid"] = id;
  item["name"] = text_of(task, "content");
  item["notes"] = text_of(task, "description");
  item["completed"] = member_of(task, "checked").is_boolean() && task["checked"].get<bool>();
  item["completedAt"] = member_of(task, "completed_at");
  item["due"] = due;
  item["dueOn"] = due;
  item["priority"] = member_of(task, "priority");
  item["labels"] = member_of(task, "labels");
  item["project"] = project;
  item["projectId"] = member_of(task, "project_id");
  item["url"] = core::endpoints()->todoist_web + "/app/task/" + id;
  item["createdAt"] = member_of(task, "added_at");
  item["change"] = change;
  item["service"] = "todoist";
  return item;
}

}  // namespace talvick::pipelines::nodes::todoist
