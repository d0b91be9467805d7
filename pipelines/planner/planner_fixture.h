// A small catalog for the planner's tests: ten step types of the shapes the planner treats
// specially, with the provider, account and note types they need, and two MCP tools.
#pragma once

#include "pipelines/planner/plan.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::planner::fixture {

using registry::DataKind;
using registry::DerivedText;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;
using registry::Port;
using store::NodeKind;

// Begins with what new_node_type sets up and fills in category and description, so each entry in
// the catalog states only what matters for its shape.
inline NodeType type(std::string_view id, std::string_view name, NodeKind kind,
                     std::string_view category, std::string_view description) {
  NodeType t = registry::new_node_type(id, name, kind);
  t.category = category;
  t.description = description;
  return t;
}

// Builds a fresh registry on each call, so a test can add types to its copy. Tests compare against
// the display names, setting keys and defaults written here, so treat them as part of the expected
// results.
inline registry::Registry catalog() {
  registry::Registry r;
  auto google_provider = type("google.provider", "Google", NodeKind::Provider, "google", "");
  // The same provider text stands on the provider, the account and the Gmail steps, and Account
  // ports join them: provider to account, account to step.
  google_provider.provider = "google";
  google_provider.outputs = {{"account", "Account", DataKind::Account}};
  auto google_account = type("google.account", "Google account", NodeKind::Account, "google", "");
  google_account.provider = "google";
  google_account.inputs = {{"provider", "Provider", DataKind::Account}};
  google_account.outputs = {{"account", "Account", DataKind::Account}};

  auto mail = type("gmail.trigger.new_email", "New email", NodeKind::Trigger, "mail",
                   "Starts the pipeline when a new email arrives. For example a receipt.");
  mail.provider = "google";
  mail.scopes = {"gmail.readonly"};
  // This Account input is why a planned mail trigger gets an edge from an account node; the reply
  // below has one too.
  mail.inputs = {{"account", "Account", DataKind::Account}};
  mail.outputs = {{"email", "Email", DataKind::Email}};
  // "when" carries a derivation from "received", which lets a test see a raw time replaced by its
  // readable twin. The false and the empty optional only fill the members that come before the
  // derivation.
  mail.output_fields = {{"subject", "The subject line", "Your order", FieldKind::Text},
                        {"from", "Who sent it", "ann@example.com", FieldKind::Email},
                        {"received", "When it came", "", FieldKind::Time},
                        {"when", "When it came, easy to read", "", FieldKind::Text, false,
                         std::nullopt, registry::Derivation{"received", DerivedText::Readable}}};
  // Both settings are plain text and blank by default. Since this is a trigger, unfilled_settings
  // lists both even if neither is needed, as two is within its limit of four optional ones.
  mail.config_schema = {{"type", "object"},
                        {"properties",
                         {{"from", {{"type", "string"}, {"title", "From"},
                                    {"description", "Only mail from this sender, like boss@work.com"}}},
                          {"label", {{"type", "string"}, {"title", "Label"}}}}}};
  mail.default_config = {{"from", ""}, {"label", ""}};

  auto reply = type("gmail.action.reply", "Reply", NodeKind::Action, "mail", "Replies to the email.");
  reply.provider = "google";
  reply.inputs = {{"in", "Email", DataKind::Email}, {"account", "Account", DataKind::Account}};
  reply.outputs = {{"out", "Sent", DataKind::Json}};
  // The typed form of this step holds only "body", because "confirm" is a common setting.
  reply.config_schema = {{"type", "object"},
                         {"properties", {{"body", {{"type", "string"}, {"title", "Reply"}}},
                                         {"confirm", {{"type", "boolean"}}}}}};
  // The true here is what a draft must still hold after an answer tries to set "confirm" to false.
  reply.default_config = {{"body", ""}, {"confirm", true}};

  // Has neither a provider nor an Account input, so a plan made of such local steps has no account
  // wiring.
  auto daily = type("local.schedule.daily", "Every day", NodeKind::Trigger, "local",
                    "Starts the pipeline every day at a time.");
  daily.outputs = {{"out", "Event", DataKind::Event}};
  daily.output_fields = {{"date", "Today", "", FieldKind::Date}};
  daily.config_schema = {{"type", "object"},
                         {"properties", {{"at", {{"type", "string"}, {"title", "At"}}}}}};
  // A filled default: the setting doesn't count as blank, and only another time, such as "06:00",
  // counts as picked.
  daily.default_config = {{"at", "08:00"}};

  auto summarize = type("ai.summarize", "Summarize", NodeKind::Ai, "ai",
                        "Summarizes the text with the local AI. Keeps it short.");
  summarize.inputs = {{"in", "Anything", DataKind::Any}};
  summarize.outputs = {{"out", "Summary", DataKind::Text}};
  summarize.output_fields = {{"summary", "The summary", "", FieldKind::LongText}};
  // "length" keeps its "enum" in the reduced form but loses "enumLabels", whose text differs from
  // the value for "long". "foundFields" declares no "items", so the form leaves it out.
  summarize.config_schema = {
      {"type", "object"},
      {"properties",
       {{"length", {{"type", "string"}, {"title", "Length"}, {"enum", {"short", "long", "progress"}},
                    {"enumLabels", {"short", "Long text", "progress"}}}},
        {"foundFields", {{"type", "array"}, {"title", "Also find"}}}}}};
  summarize.default_config = {{"length", "short"}};

  auto extract = type("ai.extract_task", "Find a task", NodeKind::Ai, "ai",
                      "Finds a task and its due date.");
  extract.inputs = {{"in", "Anything", DataKind::Any}};
  extract.outputs = {{"out", "Task", DataKind::Json}};
  // "dueDate" differs on purpose-relevant keys from the "due" setting of a task step, so filling
  // one from the other needs more than an equal key.
  extract.output_fields = {{"title", "The task", "", FieldKind::Text},
                           {"dueDate", "When it is due", "", FieldKind::Date}};

  auto notify = type("local.notify.desktop", "Notify me", NodeKind::Action, "local",
                     "Shows a desktop notification.");
  notify.inputs = {{"in", "Anything", DataKind::Any}};
  notify.outputs = {{"out", "Anything", DataKind::Any}};
  notify.passes_on = true;
  // "retries" is absent from "order", so form_order puts it last, and the typed form then drops it
  // as a common setting, leaving title and message. "maxLength" is carried into the reduced
  // schema, "x-fields" and the description are not.
  notify.config_schema = {
      {"type", "object"},
      {"order", {"title", "message"}},
      {"properties",
       {{"title", {{"type", "string"}, {"title", "Title"}, {"maxLength", 80}}},
        {"message", {{"type", "string"}, {"title", "Message"}, {"x-fields", {"time"}},
                     {"description", "What it says, such as Meeting soon"}}},
        {"retries", {{"type", "integer"}}}}}};
  notify.default_config = {{"title", "Talvick"}, {"message", ""}};

  // Names a provider but has no Account input, and the catalog has no account type for it; the
  // Jira steps below are built the same way.
  auto push = type("github.trigger.new_push", "New push", NodeKind::Trigger, "github",
                   "Starts the pipeline when commits are pushed.");
  push.provider = "github";
  push.outputs = {{"out", "Push", DataKind::Json}};
  // The draft test expects both keys in the line added under a summarized push comment, so
  // renaming one breaks that text.
  push.output_fields = {{"commitWords", "", "", FieldKind::Text}, {"compareUrl", "", "", FieldKind::Link}};
  push.config_schema = {{"type", "object"},
                        {"properties", {{"repo", {{"type", "string"}, {"title", "Repository"}}},
                                        {"taskLinks", {{"type", "string"}, {"title", "Route by task links"}}}}}};
  // Blank defaults make a dropped suggestion visible: the setting goes back to empty text.
  push.default_config = {{"repo", ""}, {"taskLinks", ""}};

  auto comment = type("jira.action.comment", "Comment on an issue", NodeKind::Action, "jira",
                      "Adds a comment to a Jira issue.");
  comment.provider = "jira";
  comment.inputs = {{"in", "Anything", DataKind::Any}};
  comment.outputs = {{"out", "Comment", DataKind::Comment}};
  comment.config_schema = {{"type", "object"},
                           {"properties", {{"issue", {{"type", "string"}, {"title", "Issue"}}},
                                           {"text", {{"type", "string"}, {"title", "Comment"}}},
                                           {"confirm", {{"type", "boolean"}}}}}};
  // "issue" and "text" start blank, so a value in a draft must come from the answer or from the
  // planner.
  comment.default_config = {{"issue", ""}, {"text", ""}, {"confirm", true}};

  auto status = type("jira.action.set_status", "Set issue status", NodeKind::Action, "jira",
                     "Moves a Jira issue.");
  status.provider = "jira";
  status.inputs = {{"in", "Anything", DataKind::Any}};
  status.outputs = {{"out", "Task", DataKind::Task}};
  // "onlyForward" is not a common setting, so unlike "confirm" it stays in the typed form, next to
  // "status".
  status.config_schema = {{"type", "object"},
                          {"properties", {{"status", {{"type", "string"}, {"title", "Status"}}},
                                          {"onlyForward", {{"type", "boolean"}}},
                                          {"confirm", {{"type", "boolean"}}}}}};
  status.default_config = {{"status", ""}, {"confirm", true}, {"onlyForward", true}};

  // Sets no provider, outputs or default config, so what a draft holds in "text" doesn't come from
  // a default written here.
  auto phone = type("telegram.action.notify_phone", "Message my phone", NodeKind::Action,
                    "telegram", "Sends a message to your phone.");
  phone.inputs = {{"in", "Anything", DataKind::Any}};
  phone.config_schema = {{"type", "object"},
                         {"properties", {{"text", {{"type", "string"}, {"title", "Message"}}}}}};

  auto clip = type("local.clipboard.changed", "Clipboard changed", NodeKind::Trigger, "local",
                   "Starts the pipeline when you copy something.");
  clip.outputs = {{"out", "Text", DataKind::Text}};
  clip.output_fields = {{"text", "What was copied", "", FieldKind::Text}};
  // The only type in this catalog with a restricted mark; both optional parts of the mark are left
  // empty.
  clip.restricted = {{registry::RestrictedMark::Clipboard, std::nullopt, std::nullopt}};

  auto cloud = type("ai.cloud", "Ask a cloud model", NodeKind::Ai, "ai", "Asks a cloud model.");
  cloud.inputs = {{"in", "Anything", DataKind::Any}};
  cloud.outputs = {{"out", "Answer", DataKind::Text}};
  // The only type here that sets sends_out.
  cloud.sends_out = true;

  // An ordinary action apart from the hidden flag, so a test can tell the effect of the flag from
  // that of the kind.
  auto hidden = type("local.secret", "Secret", NodeKind::Action, "local", "Hidden.");
  hidden.hidden = true;
  auto script = type("custom.script", "Custom step", NodeKind::Action, "local", "Runs code.");
  // Hidden like the type above, but with ports, so it can be wired into a plan.
  auto tool = type("mcp.tool", "MCP tool", NodeKind::Action, "mcp", "Calls a tool.");
  tool.hidden = true;
  tool.inputs = {{"in", "Anything", DataKind::Any}};
  tool.outputs = {{"out", "Data", DataKind::Json}};
  auto note = type("core.note", "Note", NodeKind::Note, "local", "");
  note.hidden = true;

  // A type belongs to the catalog only through this list, which copies the values; changes to the
  // locals after this line have no effect.
  r.types = {google_provider, google_account, mail, reply, daily, summarize, extract, notify,
             push, comment, status, phone, clip, cloud, hidden, script, tool, note};
  return r;
}

// Both tools are on one server, so only the tool name and the hash tell them apart. The ids are
// blank because build_planner_scope numbers them; a test that skips it must set them itself.
inline std::vector<PlannerTool> tools() {
  // The description holds quotes, angle brackets and a line break, so text that needs care in a
  // prompt is covered; the second tool has neither title nor description, which covers the empty
  // case.
  return {{"", "srv1", "Files server", "read_file", std::string("Read a file"),
           std::string("Reads one \"file\" <fast>.\nMore text here."), "h1"},
          {"", "srv1", "Files server", "list_dir", std::nullopt, std::nullopt, "h2"}};
}

}  // namespace talvick::pipelines::planner::fixture
