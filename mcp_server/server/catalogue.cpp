/*
 * Builds the JSON answers that describe the server's tools and prompts to an MCP client. The tools
 * answer walks tool_catalogue() and has input_schema turn each entry's schema kind into a JSON
 * Schema, put together from the small helpers at the top. For prompts, one function lists the
 * names and another checks the requested name, then wraps the text made for it. The prompt names
 * are written out in several functions, so a new prompt has to be added to each of them. Nothing
 * is kept between calls.
 */
#include "mcp_server/server/catalogue.h"

#include "mcp_server/registry.h"

namespace talvick::mcp_server::server {

using core::Json;

namespace {

// Closes the object: an argument that isn't in `properties` breaks the schema. With no `required`
// value the key is left out, which makes every argument optional.
Json object_schema(Json properties, std::optional<Json> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (required) s["required"] = std::move(*required);
  s["additionalProperties"] = false;
  return s;
}

// Looser than object_schema on purpose of shape only: extra keys are allowed, and nodes and edges
// need only be objects. A draft that fits this schema can still hold nodes that mean nothing.
Json draft_schema(std::string_view description) {
  Json s = Json::object();
  s["type"] = "object";
  s["description"] = description;
  s["properties"] = {{"name", {{"type", "string"}}},
                     {"nodes", {{"type", "array"}, {"items", {{"type", "object"}}}}},
                     {"edges", {{"type", "array"}, {"items", {{"type", "object"}}}}}};
  s["required"] = Json::array({"name", "nodes", "edges"});
  return s;
}

Json one_string(std::string_view key, std::string_view description) {
  return Json::object({{std::string(key), {{"type", "string"}, {"description", description}}}});
}

}  // namespace

Json input_schema(Schema schema) {
  switch (schema) {
    case Schema::NoArguments:
      return object_schema(Json::object(), std::nullopt);
    // No argument is required, so {} fits. A `default` in JSON Schema only informs the client and
    // fills nothing in, so the tool itself has to apply cpu and 10.
    case Schema::AppsListing:
      return object_schema(
          {{"sort_by", {{"type", "string"}, {"enum", {"cpu", "memory", "disk", "network"}}, {"default", "cpu"}}},
           {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 25}, {"default", 10}}}},
          std::nullopt);
    case Schema::OneApp:
      return object_schema(one_string("app", "The app's name as list_apps shows it."), Json::array({"app"}));
    // The upper bound of 1440 minutes is one day.
    case Schema::Minutes:
      return object_schema(
          {{"minutes", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1440}, {"default", 60}}}},
          std::nullopt);
    case Schema::StepSearch:
      return object_schema(
          {{"category",
            {{"type", "string"}, {"description", "A category id from the index (google, local, ai, logic\u2026)."}}},
           {"query", {{"type", "string"}, {"description", "Words to look for in step names and descriptions."}}}},
          std::nullopt);
    // An empty list breaks the schema, and so do eleven types; the same type given twice passes,
    // as uniqueness isn't asked for.
    case Schema::StepTypes:
      return object_schema({{"types",
                             {{"type", "array"},
                              {"items", {{"type", "string"}}},
                              {"minItems", 1},
                              {"maxItems", 10},
                              {"description", "Step types from list_step_types."}}}},
                           Json::array({"types"}));
    case Schema::PipelineDraft:
      return object_schema({{"pipeline", draft_schema(kDraftDescription)}}, Json::array({"pipeline"}));
    case Schema::PipelineName:
      return object_schema(one_string("name", "The pipeline's name as list_flows shows it."),
                           Json::array({"name"}));
    case Schema::Action:
      return object_schema(
          {{"kind", {{"type", "string"}, {"enum", {"quit_app", "turn_off_startup_item", "clear_cache"}}}},
           {"target", {{"type", "string"}, {"description", "The app, startup item or cache, by name."}}},
           {"reason",
            {{"type", "string"}, {"maxLength", 300}, {"description", "Why, in one or two sentences, for the user."}}}},
          Json::array({"kind", "target", "reason"}));
    case Schema::Id:
      return object_schema({{"id", {{"type", "string"}}}}, Json::array({"id"}));
    // Here `pipeline` is a handle string, while in PipelineDraft the same key holds the draft
    // object. The change has the draft's shape, so name, nodes and edges are required in it too.
    case Schema::Change:
      return object_schema({{"pipeline", {{"type", "string"}, {"description", "The handle get_pipeline gave."}}},
                            {"change", draft_schema(kChangeDescription)}},
                           Json::array({"pipeline", "change"}));
  }
  // Reached only by a value that has no case above. An empty schema accepts anything, so a new
  // Schema value needs its own case to get the closed object.
  return Json::object();
}

Json tools_list_result() {
  Json tools = Json::array();
  for (const auto& t : tool_catalogue()) {
    Json item = Json::object();
    item["name"] = t.name;
    item["description"] = t.description;
    item["inputSchema"] = input_schema(t.schema);
    // Other tools get no annotations at all; MCP clients take a missing readOnlyHint as false.
    if (t.tool_class == ToolClass::Read) item["annotations"] = {{"readOnlyHint", true}};
    tools.push_back(std::move(item));
  }
  return Json::object({{"tools", std::move(tools)}});
}

Json prompts_list_result() {
  Json prompts = Json::array();
  prompts.push_back({{"name", "why_slow"}, {"description", "Why is my computer slow or loud right now?"}});
  // `what` is optional here because mcp_prompt_argument_text has a fallback for it; the two must
  // stay in step.
  prompts.push_back(
      {{"name", "make_pipeline"},
       {"description", "Make a Talvick pipeline (an automation) and suggest it to me in Talvick."},
       {"arguments",
        Json::array({{{"name", "what"},
                      {"description", "What the pipeline should do, in your own words."},
                      {"required", false}}})}});
  return Json::object({{"prompts", std::move(prompts)}});
}

// Any name but why_slow gets the pipeline text, so the name has to be checked first, as
// prompt_get_result does.
std::string mcp_prompt_argument_text(std::string_view name, const Json* arguments) {
  if (name == "why_slow") return std::string(kWhySlowText);
  std::string what;
  // Null arguments, a non-object, and a missing or non-string `what` raise no error: `what` stays
  // empty and kNoWhat takes its place. Text of only white space ends the same way, since
  // one_line_text reduces it to nothing.
  if (arguments && arguments->is_object()) {
    auto it = arguments->find("what");
    if (it != arguments->end() && it->is_string()) what = one_line_text(it->get<std::string>(), 500);
  }
  if (what.empty()) what = std::string(kNoWhat);
  // One pass: text the replacement brings in is not looked at again.
  std::string out;
  const std::string_view tmpl = kMakePipelineTemplate;
  constexpr std::string_view kMark = "{what}";
  std::size_t i = 0;
  // With a template "A {what}!" the mark is found at 2: "A " and the text are appended, i becomes
  // 8, and the next search finds nothing and appends "!". The search runs over the template, never
  // over `out`, so a "{what}" typed by the user stays as it is. A template that ends in the mark
  // leaves the loop through its condition.
  while (i < tmpl.size()) {
    auto at = tmpl.find(kMark, i);
    if (at == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, at - i));
    out.append(what);
    i = at + kMark.size();
  }
  return out;
}

std::optional<Json> prompt_get_result(std::string_view name, const Json* arguments) {
  // An unknown name gives nullopt, not an empty prompt, so the caller can tell it apart and answer
  // with an error. The match is exact, including case.
  if (name != "why_slow" && name != "make_pipeline") return std::nullopt;
  Json message = {{"role", "user"},
                  {"content", {{"type", "text"}, {"text", mcp_prompt_argument_text(name, arguments)}}}};
  return Json::object({{"messages", Json::array({std::move(message)})}});
}

}  // namespace talvick::mcp_server::server
