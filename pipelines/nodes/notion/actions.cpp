/*
 * Turns a step's settings and input into writes to the Notion API, and checks those settings
 * beforehand. A run finds its account first, then works out the page or database and fills the
 * text templates from the input. Creating and updating read the property types from Notion before
 * they build any values. Adding text or a comment goes through a confirmation gate, and what gets
 * sent is the text the gate hands back, not the text that went in. Each stage returns early on
 * failure, so the writing request is made only once everything before it has succeeded.
 */
#include "pipelines/nodes/notion/actions.h"

#include <fmt/format.h>

#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/notion/followup.h"
#include "pipelines/nodes/notion/notion.h"
#include "pipelines/nodes/notion/pages.h"
#include "pipelines/nodes/notion/values.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"
#include "pipelines/trackers/notion_ids.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::notion {

namespace {

using engine::ApiRequest;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

constexpr std::string_view kNoAccount =
    "Choose a Notion account in this step's settings, or put it after a Notion trigger.";

// For failures that the same settings and input would produce again, such as blank text. They are
// marked not retryable.
StepOutcome plain(std::string message) { return StepFailed{registry::not_retryable(std::move(message))}; }
// Hands the whole API error to the engine's conversion, so whether to retry is decided there and
// not by the calling step.
StepOutcome api_failed(ApiError e) { return StepFailed{engine::step_error_from_api(std::move(e))}; }

// An empty account id counts as no account, so callers only have to test the optional.
std::optional<std::string> account_of(const registry::StepContext& context) {
  if (context.account && !context.account->empty()) return context.account;
  return std::nullopt;
}
// Fills the template from the input. Settings read through text_setting alone, such as "database",
// are used exactly as typed.
std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return store::render_template(registry::text_setting(settings, key), input);
}

}  // namespace

// Needs two answers from Notion before it can write: the data source behind the database setting,
// then that source's schema. The schema tells build_property_values how to encode each "Name:
// value" line and tells this method which property holds the title.
StepOutcome notion_create_item_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto account = account_of(context);
  if (!account) return plain(std::string(kNoAccount));
  const std::string title = rendered(settings, "title", input);
  const std::string text = rendered(settings, "text", input);
  const std::vector<PropertyPair> pairs = parse_property_lines(rendered(settings, "properties", input));
  // Answers before the host is fetched, so a dry run sends nothing to Notion. The preview
  // therefore shows the parsed lines, not values matched against the database's schema.
  if (context.testing == registry::DryRun::Yes)
    return StepOutput{Json{{"dryRun", true},
                           {"wouldCreate", {{"title", title}, {"properties", pairs_preview(pairs)}, {"text", text}}}},
                      {}};
  PipelineHost& host = engine::pipeline_host(context);
  auto source = notion_data_source_id(host, *account, registry::text_setting(settings, "database"));
  if (!source) return api_failed(source.error());
  auto schema = notion_get(host, *account, "data_sources/" + path_piece(*source));
  if (!schema) return api_failed(schema.error());
  // A reply without "properties" gives a null Json here, which keeps the lookup from indexing a
  // key that isn't there.
  const std::vector<SchemaProperty> properties =
      schema_properties(schema->is_object() && schema->contains("properties") ? (*schema)["properties"] : Json());
  // Built before the request, so a line that can't be turned into a value stops the step with no
  // half-filled item created.
  auto values = build_property_values(pairs, properties);
  if (!values) return plain(values.error());
  // Found by type because each database may name its title property differently, for example
  // "Name" or "Task". The iterator points into properties, which must stay alive and unchanged
  // until the name has been used.
  auto title_property = std::find_if(properties.begin(), properties.end(),
                                     [](const SchemaProperty& p) { return p.type == "title"; });
  // The title is stored after the other values, so the title setting replaces whatever a property
  // line put under the same name.
  if (title_property == properties.end()) return plain("This database has no title property.");
  (*values)[title_property->name] = Json{{"title", rich_text_chunks(core::trim(title))}};
  Json body = {{"parent", {{"type", "data_source_id"}, {"data_source_id", *source}}}, {"properties", *values}};
  // Blank text leaves "children" out of the request altogether, and the item is created with
  // properties only.
  if (!core::trim(text).empty()) body["children"] = paragraph_blocks(text);
  ApiRequest r;
  r.method = "POST";
  r.path = "pages";
  r.body = engine::JsonBody{std::move(body)};
  auto page = engine::call_service_json(host, *account, std::move(r));
  if (!page) return api_failed(page.error());
  // "new" ends up as the reason the item came; the update step passes "edited" in the same place.
  return StepOutput{notion_page_item(*page, "new"), {}};
}

// Takes the property types from the page itself, so unlike creating it needs no database setting
// and no schema request.
StepOutcome notion_update_item_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto account = account_of(context);
  if (!account) return plain(std::string(kNoAccount));
  auto page_id = notion_page_from_input(settings, "page", input, LinkedItems::ServiceOnly);
  if (!page_id) return StepFailed{std::move(page_id.error())};
  const std::vector<PropertyPair> pairs = parse_property_lines(rendered(settings, "properties", input));
  // Tested on the parsed pairs, not on the raw setting: a template can be filled in and still
  // render to nothing usable.
  if (pairs.empty()) return plain("Name at least one property, such as Status: Done.");
  // Comes after the page and the property lines are resolved, so a dry run still reports problems
  // with either of them.
  if (context.testing == registry::DryRun::Yes)
    return StepOutput{Json{{"dryRun", true}, {"wouldSet", pairs_preview(pairs)}}, {}};
  PipelineHost& host = engine::pipeline_host(context);
  auto page = notion_get(host, *account, "pages/" + path_piece(*page_id));
  if (!page) return api_failed(page.error());
  auto values = build_property_values(
      pairs, schema_properties(page->is_object() && page->contains("properties") ? (*page)["properties"] : Json()));
  if (!values) return plain(values.error());
  // PATCH carries just the properties that were named; Notion leaves the others on the page as
  // they are.
  ApiRequest r;
  r.method = "PATCH";
  r.path = "pages/" + path_piece(*page_id);
  r.body = engine::JsonBody{Json{{"properties", std::move(*values)}}};
  auto answer = engine::call_service_json(host, *account, std::move(r));
  if (!answer) return api_failed(answer.error());
  return StepOutput{notion_page_item(*answer, "edited"), {}};
}

// Picks the page, asks through the gate if the settings call for it, then appends one set of
// paragraph blocks. A task routed in the input takes precedence over the "page" setting here,
// which is the reverse of notion_comment_run.
StepOutcome notion_append_text_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto account = account_of(context);
  if (!account) return plain(std::string(kNoAccount));
  std::string page_id;
  if (auto task = trackers::input_task_for_service(input, "notion")) {
    // A routed push names the page in a commit message: only an id reaches a path.
    auto id = trackers::notion_id_from_text(*task);
    if (!id) {
      // The quoted text is cut to 80 characters, and the ellipsis is added only if something was
      // cut: 100 plain letters become 80 plus "…", while 30 letters are quoted whole.
      std::string cut = core::truncate_chars(core::trim(*task), 80);
      if (cut.size() < core::trim(*task).size()) cut += "…";
      return plain(fmt::format("“{}” isn't a Notion page address or id.", cut));
    }
    page_id = *id;
  } else {
    auto id = notion_page_from_input(settings, "page", input, LinkedItems::ServiceOnly);
    if (!id) return StepFailed{std::move(id.error())};
    page_id = *id;
  }
  const std::string text = rendered(settings, "text", input);
  if (core::trim(text).empty()) return plain("There's no text to add.");
  // Returns before the gate is reached, so a dry run asks nobody for confirmation.
  if (context.testing == registry::DryRun::Yes)
    return StepOutput{Json{{"dryRun", true}, {"wouldAdd", text}, {"page", page_id}}, {}};

  PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask;
  // Only a default for this step: the settings go to the gate as well. Comments start from Ask
  // instead.
  ask.confirm_default = registry::ConfirmDefault::DontAsk;
  ask.title = "Add this text to the Notion page?";
  if (auto push = trackers::push_comment_text(input))
    ask.message = *push;
  else
    ask.message = core::truncate_chars(core::trim(text), 120);
  // The gate carries the full text here, while the message may be a preview of 120 characters. The
  // text read back after approval must come from this field, or long texts would be sent cut
  // short.
  ask.data = {{"text", text}};
  // The lambda holds its own copy of the link, because the local one is gone by the time the
  // shared function may be called.
  if (auto link = notion_link_for_id(page_id, trackers::task_refs_from_input(settings, "page", input)))
    ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
        [link = *link](const Json&) { return link; });
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // A finished gate already holds the step's outcome, so it is returned unchanged and nothing is
  // written.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json& data = std::get<registry::Proceed>(decided).data();
  // A value that is absent or not a string becomes empty text, which the next test turns into a
  // failure.
  const std::string approved = data.is_object() && data.contains("text") && data["text"].is_string()
                                   ? data["text"].get<std::string>()
                                   : std::string();
  if (core::trim(approved).empty()) return plain("There's no text to add.");
  const Json blocks = paragraph_blocks(approved);
  ApiRequest r;
  r.method = "PATCH";
  r.path = "blocks/" + path_piece(page_id) + "/children";
  r.body = engine::JsonBody{Json{{"children", blocks}}};
  auto answer = engine::call_service_json(host, *account, std::move(r));
  if (!answer) return api_failed(answer.error());
  // The input's fields are passed on with two added; existing "appended" or "pageId" fields are
  // overwritten. Input that isn't an object is dropped and the output starts empty.
  Json out = input.is_object() ? input : Json::object();
  out["appended"] = blocks.size();
  out["pageId"] = page_id;
  return StepOutput{std::move(out), {}};
}

namespace {

// The people of the page's People property: the one the input names (by id or name), else the
// first by name. A page Notion can't find has nobody.
ApiOr<std::vector<trackers::TrackerPerson>> people_to_mention(PipelineHost& host, const std::string& account,
                                                              const std::string& page_id,
                                                              const std::optional<std::string>& wanted) {
  // Other API errors are passed up and fail the step, so a comment isn't posted without a mention
  // that was asked for just because the lookup failed.
  auto page = notion_get(host, account, "pages/" + path_piece(page_id));
  if (!page) {
    if (page.error().status == 404) return std::vector<trackers::TrackerPerson>{};
    return std::unexpected(page.error());
  }
  const Json props = page->is_object() && page->contains("properties") ? (*page)["properties"] : Json();
  if (!props.is_object()) return std::vector<trackers::TrackerPerson>{};
  const Json* chosen = nullptr;
  for (const auto& [name, value] : props.items()) {
    if (!value.is_object() || value.value("type", "") != "people") continue;
    const bool named = wanted && ((value.contains("id") && value["id"] == *wanted) || name == *wanted);
    // The first People property is kept as a fallback until a named one turns up. With "Assignee"
    // and "Reviewer" on the page and "Reviewer" wanted, Assignee is chosen first and then
    // replaced; if "Owner" is wanted, Assignee stays.
    if (!chosen || named) chosen = &value;
    if (named) break;
  }
  if (!chosen) return std::vector<trackers::TrackerPerson>{};
  UserNames names;
  return page_people(names, host, account, *chosen);
}

}  // namespace

// Resolves the page, gets the text approved, and only then looks up people to mention. The
// mentions come first in the comment, followed by the approved text.
StepOutcome notion_comment_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto account = account_of(context);
  if (!account) return plain(std::string(kNoAccount));
  std::string page_id;
  // A filled-in page setting wins, then a task routed in the input, then the item from the step
  // before. The last case also accepts a plain Notion link in the input.
  if (!core::trim(registry::text_setting(settings, "page")).empty()) {
    auto id = notion_page_from_input(settings, "page", input, LinkedItems::ServiceOnly);
    if (!id) return StepFailed{std::move(id.error())};
    page_id = *id;
  } else if (auto task = trackers::input_task_for_service(input, "notion")) {
    auto id = trackers::notion_id_from_text(*task);
    if (!id) {
      std::string cut = core::truncate_chars(core::trim(*task), 80);
      if (cut.size() < core::trim(*task).size()) cut += "…";
      return plain(fmt::format("“{}” isn't a Notion page address or id.", cut));
    }
    page_id = *id;
  } else {
    auto id = notion_page_from_input(settings, "page", input, LinkedItems::ServiceOrNotionLink);
    if (!id) return StepFailed{std::move(id.error())};
    page_id = *id;
  }
  const std::string text = rendered(settings, "text", input);
  if (core::trim(text).empty()) return plain("There's no comment to add.");

  PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "Add this comment to the Notion page?";
  if (auto push = trackers::push_comment_text(input))
    ask.message = *push;
  else
    ask.message = core::truncate_chars(core::trim(text), 120);
  ask.data = {{"text", text}, {"page", page_id}};
  if (auto link = notion_link_for_id(page_id, trackers::task_refs_from_input(settings, "page", input)))
    ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
        [link = *link](const Json&) { return link; });
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json& data = std::get<registry::Proceed>(decided).data();
  const std::string approved = data.is_object() && data.contains("text") && data["text"].is_string()
                                   ? data["text"].get<std::string>()
                                   : std::string();
  if (core::trim(approved).empty()) return plain("There's no comment to add.");

  const std::string choice = registry::text_setting(settings, "mention");
  // An empty choice means the same as "none", so settings without this key add no mention and cost
  // no extra request.
  const bool wants_mention = !choice.empty() && choice != "none";
  std::vector<trackers::TrackerPerson> mentioned;
  if (wants_mention) {
    std::optional<std::string> property;
    // The follow-up triggers declare an output field of this name. Values that aren't strings are
    // ignored, and the first People property is used.
    if (input.is_object() && input.contains("peopleProperty") && input["peopleProperty"].is_string())
      property = input["peopleProperty"].get<std::string>();
    auto people = people_to_mention(host, *account, page_id, property);
    if (!people) return api_failed(people.error());
    mentioned = trackers::mention_targets(choice, *people);
    // Each mention after the first brings a separating space, so 25 people take 49 entries before
    // the text's own chunks are added.
    if (mentioned.size() > 25) mentioned.resize(25);
  }
  Json rich = Json::array();
  if (mentioned.empty()) {
    rich = rich_text_chunks(approved);
  } else {
    for (std::size_t i = 0; i < mentioned.size(); ++i) {
      if (i) rich.push_back(Json{{"type", "text"}, {"text", {{"content", " "}}}});
      rich.push_back(Json{{"type", "mention"},
                          {"mention", {{"type", "user"}, {"user", {{"object", "user"}, {"id", mentioned[i].id}}}}}});
    }
    // The leading space keeps the text apart from the last mention. It is added before chunking,
    // so it counts towards the chunk's length.
    for (const Json& chunk : rich_text_chunks(" " + approved)) rich.push_back(chunk);
  }
  ApiRequest r;
  r.method = "POST";
  r.path = "comments";
  r.body = engine::JsonBody{Json{{"parent", {{"page_id", page_id}}}, {"rich_text", std::move(rich)}}};
  auto answer = engine::call_service_json(host, *account, std::move(r));
  if (!answer) {
    // A refusal gets its own message, marked not retryable, because the capability has to be
    // turned on in Notion first.
    if (answer.error().status == 403)
      return plain(
          "This Notion connection can't add comments. In Notion, open the integration's Capabilities and turn on "
          "Insert comments.");
    return api_failed(answer.error());
  }
  // Recorded under the service and account only when the reply carries a string id; otherwise the
  // step still succeeds.
  if (answer->is_object() && answer->contains("id") && (*answer)["id"].is_string())
    trackers::remember_own_comment(host, "notion", *account, (*answer)["id"].get<std::string>());
  Json out = input.is_object() ? input : Json::object();
  out["commented"] = true;
  out["pageId"] = page_id;
  Json names = Json::array();
  // Someone without a known name is listed by id, so the list stays as long as the set of people
  // mentioned.
  for (const auto& p : mentioned) names.push_back(p.name.empty() ? p.id : p.name);
  out["mentioned"] = std::move(names);
  if (wants_mention && mentioned.empty()) out["mentionNote"] = "No one is assigned, so no one was mentioned.";
  return StepOutput{std::move(out), {}};
}

// Looks at the setting before templates are filled in. A template that renders to blank gets past
// it, which is why the run tests the rendered text again.
std::vector<std::string> notion_comment_check(const Json& settings) {
  constexpr registry::SettingPair pairs[] = {{"text", "Comment"}};
  return registry::empty_setting_problems(settings, pairs);
}

// Collects both problems, so a step with a bad database and no title reports the two together. The
// database can be judged this early because it is never rendered as a template.
std::vector<std::string> notion_create_item_check(const Json& settings) {
  std::vector<std::string> problems;
  if (!trackers::notion_id_from_text(registry::text_setting(settings, "database")))
    problems.push_back("Database isn't a Notion address or id");
  if (core::trim(registry::text_setting(settings, "title")).empty()) problems.push_back("Title is empty");
  return problems;
}

std::vector<std::string> notion_update_item_check(const Json& settings) {
  constexpr registry::SettingPair pairs[] = {{"properties", "Properties"}};
  return registry::empty_setting_problems(settings, pairs);
}

std::vector<std::string> notion_append_text_check(const Json& settings) {
  constexpr registry::SettingPair pairs[] = {{"text", "Text"}};
  return registry::empty_setting_problems(settings, pairs);
}

}  // namespace talvick::pipelines::nodes::notion
