/*
 * Builds the catalog entries for the web steps: an HTTP request action and two triggers, one for
 * feeds and one for pages. Each builder starts from a new node type, gathers its settings in a
 * SchemaParts, hands them over with set_settings and then adds its output fields and its check and
 * run functions. The triggers get their common part from web_trigger and the text settings come
 * from text_prop. Direct edits to config_schema come after set_settings, once the gathered
 * settings are in place.
 */
#include "pipelines/nodes/web/fields.h"
#include "pipelines/nodes/web/http_request.h"
#include "pipelines/nodes/web/pacing.h"
#include "pipelines/nodes/web/triggers.h"
#include "pipelines/nodes/web/web.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::web {

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::OutputField;
using registry::SchemaParts;
using registry::Testable;

// Without a description the key is left out altogether, not set to an empty text. The maxLength
// keyword counts characters, not bytes.
Json text_prop(std::string_view title, std::optional<std::string_view> description, int max_length) {
  Json p = {{"type", "string"}, {"title", title}, {"maxLength", max_length}};
  if (description) p["description"] = *description;
  return p;
}

// The address is marked with `needed` and doesn't appear in the schema's `required` list, which
// for both triggers names only "every". Its default is an empty text, so a newly added trigger has
// the setting but no address yet.
Json address_prop(std::string_view title) {
  Json p = text_prop(title, "Check that the site's terms allow automated checks.", 2000);
  p["needed"] = true;
  return p;
}

// Holds what the two triggers share. It sets no inputs, as a trigger starts a pipeline; the caller
// still has to add the summary, settings, output fields and functions.
NodeType web_trigger(std::string_view id, std::string_view name, std::string_view icon,
                     std::string_view out_label) {
  NodeType t = registry::new_node_type(id, name, NodeKind::Trigger);
  t.category = "websites";
  t.icon = icon;
  t.outputs = {{"out", out_label, DataKind::Json}};
  t.testable = {Testable::Kind::Live, {}};
  t.suggest_next = {"local.notify.desktop", "ai.summarize", "logic.if"};
  // The schedule must be filled in here, because both callers go on to set shown_interval through
  // it, and reaching into an empty optional is undefined behaviour.
  t.check_schedule = registry::CheckSchedule{web_trigger_schedule, true, false};
  return t;
}

NodeType http_request_catalog() {
  NodeType t = registry::new_node_type("web.http.request", "HTTP request", NodeKind::Action);
  t.category = "websites";
  t.icon = "globe";
  // Single braces name this step's own settings, so renaming "method" or "url" below means
  // changing this text too. Double braces, as in {{field}}, stand for values from the step before.
  t.summary = "{method} {url}";
  t.description =
      "Calls a web address or API: method, address, query, headers and body, with an optional web "
      "credential (a key or token kept in the keyring, sent only to its own site). Reading (GET, "
      "HEAD) runs straight away; sending changes asks you first by default.";
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"out", "Response", DataKind::Json}};
  t.suggest_next = {"logic.if", "ai.summarize", "local.notify.desktop"};
  t.keywords = {"http", "api", "rest", "request", "webhook", "get", "post", "fetch", "url", "web", "json"};
  t.testable = {Testable::Kind::Live, {}};
  // Shows a setting only while the method is one of these four. It must stay in step with the
  // method list below: a new method that sends a body has to be added in both places, or its body
  // settings stay hidden.
  const Json changing = Json{{"method", registry::text_list_value({"POST", "PUT", "PATCH", "DELETE"})}};
  SchemaParts p;
  // Each call gives the key, its schema and its default. The default must be one of the listed
  // values; GET means that a new step only reads until someone picks another method.
  registry::add_setting(
      p, "method",
      {{"type", "string"},
       {"title", "Method"},
       {"description",
        "GET and HEAD only read and run straight away. POST, PUT, PATCH and DELETE send changes and "
        "ask you first unless you turn that off."},
       {"enum", registry::text_list_value({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"})}},
      "GET");
  // Built from text_prop and not address_prop, whose advice is about automated checks; here the
  // hint is about {{field}}. That is why `needed` has to be set again by hand.
  Json url = text_prop("Address", "Use {{field}} for values from the step before.", 2000);
  url["needed"] = true;
  url["x-fields"] = registry::text_list_value({"link"});
  registry::add_setting(p, "url", url, "");
  // The textarea format gives room for several lines, which the name=value form needs, as each
  // pair takes a line of its own. Headers and the body text do the same.
  Json query = text_prop("Query",
                         "name=value, one a line, added to the address after ?. Fields are filled "
                         "in, and made safe for an address.",
                         4000);
  query["format"] = "textarea";
  registry::add_setting(p, "query", query, "");
  Json headers =
      text_prop("Headers", "Name: value, one a line. Put keys in a web credential, not here.", 4000);
  headers["format"] = "textarea";
  registry::add_setting(p, "headers", headers, "");
  // The values and their labels are matched by position: "json" is shown as "JSON" and "form" as
  // "Form (name=value lines)". Adding or moving one means doing the same in the other list, or
  // users would pick one format and get another.
  registry::add_setting(
      p, "bodyKind",
      {{"type", "string"},
       {"title", "Body"},
       {"description",
        "JSON sends the text below as JSON (fields are filled in as JSON values); Form sends "
        "name=value lines; Text sends it as it is."},
       {"enum", registry::text_list_value({"none", "json", "form", "text"})},
       {"enumLabels", registry::text_list_value({"None", "JSON", "Form (name=value lines)", "Text"})},
       {"x-showIf", changing}},
      "none");
  Json body = text_prop("Body text",
                        "What to send, in the format chosen above. Fields are filled in, e.g. "
                        "{{subject}}.",
                        20000);
  body["format"] = "textarea";
  // Both body settings depend on the method alone, so the text box is there for a POST even while
  // the body kind is still "none".
  body["x-showIf"] = changing;
  registry::add_setting(p, "body", body, "");
  // An empty value means no credential, which is the default and fits public addresses.
  Json credential = text_prop(
      "Credential",
      "A web credential (key or token) from Accounts, sent only to its own site. None for public "
      "addresses.",
      64);
  credential["format"] = "webCredential";
  registry::add_setting(p, "credential", credential, "");
  registry::add_setting(p, "failOnError",
                        {{"type", "boolean"}, {"title", "Fail on an error status (4xx, 5xx)"}}, true);
  // The gathered settings are moved out here, so every add_setting call has to come before this
  // line.
  registry::set_settings(t, std::move(p));
  // This one is written straight into the schema, after set_settings has put the properties there.
  // It is hidden from the form, holds up to 100 entries and, unlike the settings above, is given
  // no default here.
  t.config_schema["properties"]["foundFields"] = {
      {"type", "array"}, {"title", "Found fields"}, {"format", "hidden"}, {"maxItems", 100}};
  registry::add_confirm_practice_settings(t.config_schema, t.default_config,
                                          "Ask me first before sending changes",
                                          "Practice mode: send nothing");
  // The confirm setting has to be in the schema by now, so this follows the call above. Indexing a
  // key that doesn't exist would create one that holds a description and nothing else.
  t.config_schema["properties"]["confirm"]["description"] =
      "For POST, PUT, PATCH and DELETE: you see the request in Approvals first and can edit it or "
      "say no. Reading runs straight away.";
  registry::add_retries_setting(t.config_schema, t.default_config, 2);
  // Only the method is required, and it has a default, so a new step meets this from the start.
  t.config_schema["required"] = registry::text_list_value({"method"});

  // Made apart from the list because it also needs a sample, a complete JSON text next to the
  // short example. In it the first order's id sits at body.orders.0.id, the form in which found
  // fields are named.
  OutputField body_field = registry::output_field("body", FieldKind::Object, "The answer: JSON as fields, else text", "orders: […]");
  body_field.sample = R"({"orders": [{"id": 1042, "total": "120.00"}]})";
  t.output_fields = {
      registry::output_field("status", FieldKind::Number, "The HTTP status code", "200"),
      registry::output_field("ok", FieldKind::YesNo, "The status is 2xx", "true"),
      registry::output_field("url", FieldKind::Link, "The address answered (after redirects)",
            "https://api.example.com/v1/orders"),
      registry::output_field("headers", FieldKind::Object, "A few headers: content-type, etag, location…",
            "content-type: application/json"),
      body_field,
      registry::output_field("truncated", FieldKind::YesNo, "The answer was cut", "false"),
  };
  t.check_fn = http_request_check;
  t.run_fn = http_request_run;
  return t;
}

NodeType feed_new_item_catalog() {
  NodeType t = web_trigger("web.feed.new_item", "New item in a feed", "feed", "The item");
  // The way to work out the period is shared, but the default isn't, so each trigger passes its
  // own constant to web_trigger_period.
  t.check_schedule->shown_interval = [](const Json& settings) {
    return web_trigger_period(settings, kFeedCheckDefaultMinutes);
  };
  t.summary = "{url}";
  t.description =
      "Starts the pipeline for each new item in an RSS, Atom or JSON feed. The first check only "
      "notes what's already there. Checks at most every 15 minutes, never sooner than the feed "
      "asks, and only where the site's robots.txt allows.";
  t.keywords = {"rss", "atom", "feed", "news", "blog", "podcast", "website", "trigger"};
  SchemaParts p;
  registry::add_setting(p, "url", address_prop("Feed address"), "");
  registry::add_setting(p, "contains",
                        text_prop("Title or summary contains",
                                  "Only items whose title or summary has this text, in any case. "
                                  "Empty for every item.",
                                  200),
                        "");
  // The choices are minutes written as text, from a quarter of an hour to a day (1440 = 24 × 60).
  // The default has to be text as well and one of the choices. The shortest matches the 15 minutes
  // promised in the description.
  registry::add_setting(p, "every",
                        check_interval_choice({"15", "30", "60", "120", "360", "720", "1440"}), "30");
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = registry::text_list_value({"every"});
  t.output_fields = {
      registry::output_field("id", FieldKind::Text, "The item's ID in the feed", "https://blog.example.com/posts/v2"),
      registry::output_field("title", FieldKind::Text, "The item's title", "Release notes for v2"),
      registry::output_field("link", FieldKind::Link, "Opens the item", "https://blog.example.com/posts/v2"),
      registry::output_field("summary", FieldKind::LongText, "Its summary", "What's new in v2: …", true),
      registry::output_field("author", FieldKind::Text, "Who wrote it", "Zir Ruru", true),
      registry::output_field("published", FieldKind::Time, "When it was published (ms since 1970)", "1793100600000", true),
      registry::readable_when_field("When it was published, easy to read", "published"),
      registry::output_field("categories", FieldKind::List, "Its categories or tags", "release, news", true),
      registry::output_field("feedTitle", FieldKind::Text, "The feed's title", "Example Blog"),
      registry::output_field("feedLink", FieldKind::Link, "The feed's website", "https://blog.example.com/", true),
  };
  t.check_fn = feed_settings_check;
  t.run_fn = feed_trigger_run;
  return t;
}

NodeType page_changed_catalog() {
  NodeType t = web_trigger("web.page.changed", "Page changed", "eye", "The change");
  t.check_schedule->shown_interval = [](const Json& settings) {
    return web_trigger_period(settings, kPageCheckDefaultMinutes);
  };
  t.summary = "{url} {selector}";
  t.description =
      "Starts the pipeline when part of a web page changes: the text a CSS selector picks (such as "
      "#price or .headline), or the whole page. Reads the page as the server sends it (no "
      "JavaScript), at most every 15 minutes, and only where the site's robots.txt allows. The "
      "first check only notes the current text.";
  t.keywords = {"page", "website", "change", "watch", "monitor", "price", "selector", "css", "trigger"};
  SchemaParts p;
  registry::add_setting(p, "url", address_prop("Page address"), "");
  // The selector may stay empty, and then the whole page's text is watched, so it is neither
  // marked as needed nor required.
  registry::add_setting(p, "selector",
                        text_prop("Part of the page",
                                  "A CSS selector such as #price or .headline. Empty watches the "
                                  "whole page's text.",
                                  300),
                        "");
  // Off by default, so a price that goes from $10 to $12, where only digits differ, still counts
  // as a change.
  registry::add_setting(p, "ignoreNumbers",
                        {{"type", "boolean"}, {"title", "Ignore changes in numbers only"}}, false);
  // Pages have their own choices, with 180 where feeds offer 120 and 360, and start at an hour
  // instead of half an hour.
  registry::add_setting(p, "every", check_interval_choice({"15", "30", "60", "180", "720", "1440"}),
                        "60");
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = registry::text_list_value({"every"});
  // The examples tell one change from start to end: the plan goes from $10 to $12, so the old line
  // is under "removed" and the new one under "added". Keep them in agreement when editing one.
  t.output_fields = {
      registry::output_field("url", FieldKind::Link, "The page watched", "https://shop.example.com/pricing"),
      registry::output_field("selector", FieldKind::Text, "The part of the page watched", "#plans", true),
      registry::output_field("text", FieldKind::LongText, "The page's text now", "Pro plan: $12 a month…"),
      registry::output_field("previous", FieldKind::LongText, "The page's text before", "Pro plan: $10 a month…"),
      registry::output_field("added", FieldKind::List, "Lines added", "Pro plan: $12 a month"),
      registry::output_field("removed", FieldKind::List, "Lines removed", "Pro plan: $10 a month"),
      registry::output_field("checkedAt", FieldKind::Time, "When the change was seen (ms since 1970)", "1793100600000"),
      registry::readable_when_field("When the change was seen, easy to read", "checkedAt"),
  };
  t.check_fn = page_settings_check;
  t.run_fn = page_trigger_run;
  return t;
}

}  // namespace

// The list is built anew on each call and handed over by value, so a caller may change its copy
// freely.
std::vector<NodeType> web_catalog() {
  std::vector<NodeType> out;
  out.push_back(http_request_catalog());
  out.push_back(feed_new_item_catalog());
  out.push_back(page_changed_catalog());
  return out;
}

}  // namespace talvick::pipelines::nodes::web
