/*
 * Holds the gallery's catalogue texts and turns a template id into a draft workflow: account
 * boxes, a row of steps and the edges between them. gallery_json resolves each listed id against
 * the registry and drops those that can't be built with it. template_draft takes such an id, gets
 * its graph from gallery_catalogue, checks that every node type is known, and only then makes the
 * workflow. Fixed templates come from a map of builders; ids not in that map go to the task, push
 * and email families. Graphs are built anew on each call, and only two constant tables are kept
 * between calls.
 */
#include "pipelines/service/gallery.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/random.h"
#include "pipelines/engine/links.h"
#include "pipelines/registry/registry.h"
#include "pipelines/service/drafts.h"
#include "pipelines/service/machine.h"

namespace talvick::pipelines::service {

using core::Json;
using core::OrderedJson;
using store::Edge;
using store::Node;
using store::Workflow;

// ---------------------------------------------------------------------------------------------
// The gallery list

const std::vector<GalleryTemplate>& gallery_templates() {
  // Built once, on the first call, then shared by reference for the rest of the program. An id
  // must lead to a builder, as a key of fixed_templates or the base name of a family, or
  // gallery_json leaves the entry out without an error. The descriptions repeat numbers set in the
  // builders, such as 80% for 5 minutes in high-cpu-notify, so change both together.
  static const std::vector<GalleryTemplate> list = {
    {"cloud-error-explained-to-phone",
     "Production error → explain locally → my phone",
     "When new errors show up in the logs of what you choose in Google Cloud (a Cloud Run service, a VM or a GKE cluster), the local AI explains them on this computer and your phone gets the explanation through your Telegram bot (or a desktop notification instead). The log text stays out of run history.",
     "Cloud monitoring", false},
    {"azure-error-explained-to-phone",
     "Production error in Azure → explain locally → my phone",
     "When new errors show up in the Log Analytics logs of what you choose in Azure (an App Service app, a function, a container app, a VM or an AKS cluster), the local AI explains them on this computer and your phone gets the explanation through your Telegram bot (or a desktop notification instead). The log text stays out of run history.",
     "Cloud monitoring", false},
    {"aws-error-explained-to-phone",
     "Production error in AWS → explain locally → my phone",
     "When new errors show up in a CloudWatch log group you choose (a Lambda function's, an ECS service's or any other), the local AI explains them on this computer and your phone gets the explanation through your Telegram bot (or a desktop notification instead). The log text stays out of run history.",
     "Cloud monitoring", false},
    {"deployed-watch-errors",
     "Deployed → watch errors for 30 minutes",
     "When a new version of a Cloud Run service goes live, Talvick waits 30 minutes, reads that half hour's errors from the service's logs, and if there are any, your phone gets how many through your Telegram bot (or a desktop notification instead). The log text stays out of run history.",
     "Cloud monitoring", false},
    {"weekly-digest-to-list",
     "Weekly digest to a list",
     "Every Monday at 9:00, Talvick reads a Google Doc you choose (your team's running notes), the local AI sums up the week on this computer, and Gmail sends the summary to one of your email lists, everyone in Bcc. Talvick asks you before every send.",
     "Email", false},
    {"email-summary-to-phone",
     "Email from someone → summary → my phone",
     "When an email comes from the address you choose (in Gmail, Outlook, Fastmail or another mailbox), the local AI summarizes it on this computer and your phone gets the summary through your Telegram bot (or a desktop notification instead).",
     "Email", false},
    {"starred-email-to-asana",
     "Starred email → Asana task",
     "Star an email in Gmail (or flag it in Fastmail or another mailbox); the local AI pulls out the to-do and its due date, and Talvick asks you (with the task to edit) before creating it in Asana.",
     "Tasks", false},
    {"starred-email-to-todoist",
     "Starred email → Todoist task",
     "Star an email in Gmail (or flag it in Fastmail or another mailbox); the local AI pulls out the to-do and its due date, and it's added to your Todoist inbox (or the project you choose).",
     "Tasks", false},
    {"starred-email-to-notion",
     "Starred email → Notion database item",
     "Star an email in Gmail (or flag it in Fastmail or another mailbox); the local AI pulls out the to-do, and it's added as an item in a Notion database you choose.",
     "Tasks", false},
    {"outlook-email-to-todo",
     "Outlook email → To Do task",
     "When an email comes from the address you choose in Outlook, the local AI pulls out the to-do and its due date and adds it to Microsoft To Do.",
     "Tasks", false},
    {"task-quiet-nudge",
     "No update on a task for 3 days → ask for one (asks first)",
     "When an open task in the project you choose has had no new comment for 3 days, Talvick asks you, with the comment to edit, before posting it on the task to ask for a quick update, mentioning everyone it's assigned to. Once per quiet stretch: only a new comment lets it ask again. Choose your task tool in the sheet.",
     "Tasks", false},
    {"overdue-ask-due-date",
     "Task past due → ask for a new date (asks first)",
     "When an open task's due date passes, Talvick asks you, with the comment to edit, before posting it on the task to ask for a new due date or what's blocking it, mentioning everyone it's assigned to. Talvick never changes due dates. Choose your task tool in the sheet.",
     "Tasks", false},
    {"overdue-daily-list",
     "Overdue tasks → a daily list on my phone",
     "Once a day, your phone gets the list of overdue tasks in the project you choose through your Telegram bot (or a desktop notification instead). Choose your task tool in the sheet.",
     "Tasks", false},
    {"done-daily-list",
     "Tasks done → a daily list on my phone",
     "Once a day (every hour with Asana), your phone gets the list of tasks done in the project you choose through your Telegram bot (or a desktop notification instead). Choose your task tool in the sheet.",
     "Tasks", false},
    {"daily-slack-summary",
     "Daily Slack channel summary",
     "Every morning at 9:00, Talvick reads a channel's last day, the local AI summarizes it on this computer, and the Talvick app sends you the summary as a direct message. Choose the channel after adding it.",
     "Chat and phone", false},
    {"sheet-comment-to-phone",
     "Sheet comment → my phone",
     "When someone comments on a Google Sheet you choose, your phone gets a Telegram message with who said what. Needs a Google account and a Telegram bot linked to your phone.",
     "Chat and phone", false},
    {"outlook-meeting-to-phone",
     "Outlook meeting starting soon → my phone",
     "Ten minutes before an event on your Outlook calendar, your phone gets its title and how long until it starts.",
     "Chat and phone", false},
    {"trello-card-to-phone",
     "New Trello card → my phone",
     "When a card is added to a Trello board you choose, your phone gets its name, list and link.",
     "Chat and phone", false},
    {"image-tag-to-release-list",
     "New image on a tag → email the release list",
     "When a tag you choose on Docker Hub (latest, prod, stable…) points at a new image, Gmail sends one of your email lists which image it is now, everyone in Bcc. Talvick asks you before every send. Public repositories need no Docker Hub account.",
     "Developers", false},
    {"deployed-to-release-list",
     "Deployed to production → email the release list",
     "When a new version of a Cloud Run service goes live (the revision getting the most traffic changes), Gmail sends one of your email lists which image and digest it runs now and what it ran before, everyone in Bcc. Talvick asks you before every send.",
     "Developers", false},
    {"github-pushes-to-task",
     "GitHub pushes → task update (local AI, asks first)",
     "When commits reach a branch (pushes and merged pull requests, including ones made while Talvick was off), the local AI writes a short progress update from the commit messages and Talvick asks you, with the text to edit, before posting it on the task you link: Asana, Todoist, Trello, Notion or Linear. Commits that link a task in their message (or name a Linear issue, such as ENG-123) update that task, each with its own update. Code and commit messages stay on this computer and out of run history.",
     "Developers", false},
    {"push-set-in-progress",
     "GitHub pushes → move the task to In progress (asks first)",
     "When commits that link a task in their message reach a branch (pushes and merged pull requests, including ones made while Talvick was off), Talvick asks you before moving that task to the status you choose, such as In progress. Only forward: a task already there, or past it, is left where it is. Choose your task tool in the sheet.",
     "Developers", false},
    {"github-issue-to-phone",
     "New GitHub issue → my phone",
     "When an issue is opened in a repository you name, your phone gets its title, who opened it and the link.",
     "Developers", false},
    {"github-release-to-slack",
     "New GitHub release → Slack post",
     "When a repository publishes a release, Talvick posts it in a Slack channel you choose. Asks you first, with the post to edit.",
     "Developers", false},
    {"downloads-pdfs-to-drive",
     "PDFs from Downloads → Drive folder",
     "Each new PDF in your Downloads folder is uploaded to a Google Drive folder you pick, and a desktop notification says so.",
     "This computer", false},
    {"high-cpu-notify",
     "High CPU for 5 minutes → notify me",
     "When the computer has used more than 80% of its CPU for 5 minutes, a desktop notification names the three busiest apps. No account needed.",
     "This computer", true},
    {"memory-low-notify",
     "Memory running low → notify me",
     "When less than 1.5 GB of memory has been free for 2 minutes, a desktop notification names the apps using the most. No account needed.",
     "This computer", true},
    {"downloads-pdfs-to-folder",
     "PDFs in Downloads → a folder → notify me",
     "Each new PDF in your Downloads folder is moved to Documents/PDFs (made if it's missing; change it in the Move step), and a desktop notification says where. No account needed.",
     "This computer", true},
    {"downloads-text-summary",
     "New text file in Downloads → summary → notify me",
     "Each new .txt or .md file in your Downloads folder is read and summarized by the local AI, and a desktop notification shows the summary. Nothing leaves this computer.",
     "This computer", false},
    {"feed-summary-to-phone",
     "New feed item → summary → my phone",
     "For each new post in an RSS or Atom feed, the local AI summarizes it and your phone gets the summary and the link. Paste the feed's address after adding it.",
     "Websites and tools", false},
    {"page-changed-notify",
     "Page changed → notify me",
     "Checks a web page (or one part of it, such as a price) every hour, where the site allows it, and shows a desktop notification when it changes. No account needed.",
     "Websites and tools", false},
    {"morning-mcp-tool",
     "Every morning → an MCP tool → summary → my phone",
     "At 8:00 Talvick runs a tool of an MCP server you added (asking you first), the local AI summarizes what it returned, and your phone gets the summary. Choose the server and the tool in the MCP step.",
     "Websites and tools", false},
  };
  return list;
}

// The caller passes the list, so any set of templates can be rendered, and the output keeps its
// order. Every entry is resolved by building its graph, so the cost grows with the number of
// templates and of the variants tried.
OrderedJson gallery_json(const registry::Registry& registry,
                         const std::vector<GalleryTemplate>& templates) {
  // Starting from an explicit array means that a list with no usable template gives [] and not
  // null.
  OrderedJson out = OrderedJson::array();
  for (const GalleryTemplate& t : templates) {
    // The resolved id can differ from the listed one: a family's base name comes back with a
    // service key after a colon, in the form "task-quiet-nudge:linear". The entry must carry this
    // resolved id, because template_draft doesn't search the variants itself.
    auto id = gallery_template_id(registry, t.id);
    if (!id) continue;
    OrderedJson entry = OrderedJson::object();
    entry["id"] = *id;
    entry["name"] = t.name;
    entry["description"] = t.description;
    entry["group"] = t.group;
    entry["starter"] = t.starter;
    out.push_back(std::move(entry));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Builders

namespace {

// The first output port of a type, or `fallback` when the catalog has none.
std::string first_output(const registry::Registry& registry, std::string_view type_id,
                         std::string_view fallback) {
  // Both an unknown type and a known type without outputs end in the fallback, so a graph can
  // still be put together for a registry that lacks the type. uses_known_types rejects such a
  // graph later.
  const registry::NodeType* type = registry::find_type(registry, type_id);
  if (type && !type->outputs.empty()) return std::string(type->outputs.front().id);
  return std::string(fallback);
}

// A node with no settings of its own, used for provider, account and service boxes and for a
// trigger that is configured later.
Node box(const registry::Registry& registry, std::string id, std::string_view type, double x,
         double y) {
  return template_node(registry, std::move(id), type, x, y, Json::object());
}

}  // namespace

// The edge id is made from the two node ids alone, so "g-p" to "g-a" becomes "g-p-g-a". The ports
// are not part of it: two edges between the same pair of nodes in one graph would share an id.
Edge template_edge(const std::string& from, std::string_view from_port, const std::string& to,
                   std::string_view to_port) {
  return Edge{from + "-" + to, from, std::string(from_port), to, std::string(to_port)};
}

// Stacks the boxes in one column, at y 0, 140 and 280, which leaves room for the steps at 420 or
// 440 below. Node ids are the prefix plus "-p", "-a" and "-s", so each group in a graph needs its
// own prefix; account_link rebuilds the same ids from the same prefix.
BoxGroup account_boxes(const registry::Registry& registry, std::string_view prefix, double x,
                       std::string_view provider_type, std::string_view account_type,
                       std::optional<std::string_view> service_type) {
  const std::string p(prefix);
  BoxGroup group;
  group.nodes.push_back(box(registry, p + "-p", provider_type, x, 0));
  group.nodes.push_back(box(registry, p + "-a", account_type, x, 140));
  group.edges.push_back(template_edge(p + "-p", "accounts", p + "-a", "provider"));
  // Without a service type the group ends at the account box, and account_link must then be called
  // without a service port, or it would name a "-s" node that isn't in the graph.
  if (service_type) {
    group.nodes.push_back(box(registry, p + "-s", *service_type, x, 280));
    // The account's outgoing port is taken from the registry, with "services" as the name when the
    // registry gives none. The other end is the "account" port of the service box.
    group.edges.push_back(template_edge(p + "-a", first_output(registry, account_type, "services"),
                                        p + "-s", "account"));
  }
  return group;
}

// Names the node and port that feed a trigger its account. It only computes names and doesn't
// check that the node exists, so prefix and account type must be those given to account_boxes. For
// example, prefix "g" with port "gcloud" gives node "g-s", port "gcloud"; without a port it gives
// "g-a" and the account type's first output.
AccountLink account_link(const registry::Registry& registry, std::string_view prefix,
                         std::string_view account_type,
                         std::optional<std::string_view> service_port) {
  const std::string p(prefix);
  if (service_port) return {p + "-s", std::string(*service_port)};
  return {p + "-a", first_output(registry, account_type, "account")};
}

// Joins the boxes and the steps into one graph. Steps are wired strictly in a row, each "out" to
// the next "in", so a template that branches has to add its extra node and edge afterwards, as
// deployed-watch-errors does. Only the first step can get an account edge here.
TemplateGraph assemble_template_graph(std::string name, const std::vector<BoxGroup>& groups,
                                      const std::optional<AccountLink>& link,
                                      std::vector<Node> chain) {
  TemplateGraph graph;
  graph.name = std::move(name);
  for (const BoxGroup& g : groups) graph.nodes.insert(graph.nodes.end(), g.nodes.begin(), g.nodes.end());
  for (const BoxGroup& g : groups) graph.edges.insert(graph.edges.end(), g.edges.begin(), g.edges.end());
  // An empty chain has no front element to read, so the link is dropped in that case. A template
  // whose first step needs no account, such as a schedule or a folder watch, passes nullopt.
  if (link && !chain.empty())
    graph.edges.push_back(template_edge(link->node, link->port, chain.front().id, "account"));
  // Starting at 1 pairs each step with the one before it: three steps give two edges, and one step
  // or none gives no edge.
  for (std::size_t i = 1; i < chain.size(); ++i)
    graph.edges.push_back(template_edge(chain[i - 1].id, "out", chain[i].id, "in"));
  // This has to come last, because the edges above read the ids of the steps and moving the nodes
  // out leaves those ids unspecified.
  graph.nodes.insert(graph.nodes.end(), std::make_move_iterator(chain.begin()),
                     std::make_move_iterator(chain.end()));
  return graph;
}

// Reuses the draft maker of the machine watches, so gallery drafts and machine drafts are made in
// the same way. The graph is consumed: name, nodes and edges are moved across in that order.
Workflow finish_template_workflow(TemplateGraph graph, std::uint64_t now_ms) {
  return draft_from_machine(MachineWatchGraph{std::move(graph.name), std::move(graph.nodes),
                                              std::move(graph.edges)},
                            now_ms);
}

// ---------------------------------------------------------------------------------------------
// The fixed templates

namespace {

constexpr std::string_view kDesktopNote = "local.notify.desktop";
// Shared by phone_delivery and the hand-placed sheet-comment-to-phone, so both kinds of template
// use the same phone step type.
constexpr std::string_view kPhone = "telegram.action.notify_phone";

// One template as the catalogue lists it: its steps stand in columns 300 apart, at y 440 when
// it has boxes and at y 0 when it has none.
struct Steps {
  // Held by reference, so the registry has to outlive this object. The builders create it as a
  // local and finish with it before they return.
  const registry::Registry& registry;
  double y = 0;
  // Its length decides the column of the next step, so a node pushed directly, as the phone step
  // is, counts as a column too. The builders move the chain out at the end and add nothing after
  // that.
  std::vector<Node> chain;

  // Returns the object itself so that calls can be strung together in the order the steps run.
  // That order matters twice: it sets the x position, and assemble_template_graph wires neighbours
  // in the same order.
  Steps& add(std::string id, std::string_view type, Json settings = Json::object()) {
    // The number of steps already present gives the column: the first step stands at 0, the second
    // at 300, the third at 600.
    const double x = 300.0 * static_cast<double>(chain.size());
    chain.push_back(template_node(registry, std::move(id), type, x, y, settings));
    return *this;
  }
};

// The phone step at (x, 440) and its Telegram boxes "tg" at the same x.
std::pair<Node, BoxGroup> phone_delivery(const registry::Registry& registry, double x,
                                         std::string_view title, std::string_view text) {
  // The caller gives x by hand, as 300 times the number of steps before the phone step. No edge
  // joins the Telegram boxes to the step here; the two only share a column, and
  // assemble_template_graph links an account to the first step alone.
  return {template_node(registry, "phone", kPhone, x, 440, Json{{"title", title}, {"text", text}}),
          account_boxes(registry, "tg", x, "telegram.provider", "telegram.account")};
}

// The {{text}} placeholder stands for the log text. The reply is picked up as {{answer}} in the
// phone message of error_explained, so the two texts depend on each other.
constexpr std::string_view kExplainPrompt =
    "This is an error from a server's logs: {{text}}\n\nIn two or three short sentences, say "
    "what probably went wrong and the first thing to check. Plain words.";

using Builder = std::function<TemplateGraph(const registry::Registry&)>;

// "errors" of `trigger` → "explain" (the local AI) → "phone", for the three cloud error templates.
TemplateGraph error_explained(const registry::Registry& r, std::string name, BoxGroup boxes,
                              AccountLink link, std::string_view trigger) {
  // The three cloud templates differ only in name, boxes, link and trigger type. Their triggers
  // therefore have to supply the same fields, since the prompt and the message use {{text}},
  // {{severity}}, {{resource}}, {{count}}, {{firstSeenWhen}} and {{link}} for all of them.
  Steps s{r, 440};
  s.add("errors", trigger).add("explain", "ai.ask", Json{{"prompt", kExplainPrompt}});
  // Two steps come before the phone step, so its column is 2 × 300 = 600.
  auto [phone, tg] = phone_delivery(r, 600, "{{severity}} in {{resource}}",
                                    "{{answer}}\n\n{{count}}× since {{firstSeenWhen}}\n{{link}}");
  // The phone step joins the chain before assembly, which gives it the ordinary "out" to "in" edge
  // from "explain".
  s.chain.push_back(std::move(phone));
  return assemble_template_graph(std::move(name), {std::move(boxes), std::move(tg)}, link,
                                 std::move(s.chain));
}

// Settings shared by the templates that mail a list. Sending in Bcc is what the gallery text
// promises ("everyone in Bcc"), so that listMode must not change for one template without its
// description.
Json list_send(std::string_view subject, std::string_view body) {
  return Json{{"sendTo", "list"}, {"listMode", "bcc"}, {"subject", subject}, {"body", body}};
}

// Maps an id to a function and not to a finished graph, so every lookup builds a fresh graph for
// the registry it is given. The lambdas capture nothing, which lets the static map outlive any
// registry. Keys are views of string literals and stay valid.
const std::map<std::string_view, Builder>& fixed_templates() {
  static const std::map<std::string_view, Builder> builders = {
      {"aws-error-explained-to-phone",
       [](const registry::Registry& r) {
         // No service box here: the trigger is fed straight from the account box "w-a", through
         // the account type's first output.
         return error_explained(r, "Production error in AWS → explain locally → my phone",
                                account_boxes(r, "w", 0, "aws.provider", "aws.account"),
                                account_link(r, "w", "aws.account"), "aws.trigger.log_errors");
       }},
      {"azure-error-explained-to-phone",
       [](const registry::Registry& r) {
         // The boxes and the link must agree on prefix "m" and on there being a service box: the
         // link runs from "m-s" through its "azure" port to the "errors" step.
         return error_explained(
             r, "Production error in Azure → explain locally → my phone",
             account_boxes(r, "m", 0, "microsoft.provider", "microsoft.account", "microsoft.azure"),
             account_link(r, "m", "microsoft.account", "azure"), "azure.trigger.log_errors");
       }},
      {"cloud-error-explained-to-phone",
       [](const registry::Registry& r) {
         // Same shape as the Azure template, with the link leaving the service box "g-s" through
         // its "gcloud" port.
         return error_explained(
             r, "Production error → explain locally → my phone",
             account_boxes(r, "g", 0, "google.provider", "google.account", "google.cloud"),
             account_link(r, "g", "google.account", "gcloud"), "gcloud.trigger.log_errors");
       }},
      {"deployed-to-release-list",
       [](const registry::Registry& r) {
         // The account edge goes to "deployed" only. The "send" step also works with Google but
         // gets no account edge from the assembly, just its "in" edge from "deployed".
         Steps s{r, 440};
         s.add("deployed", "cloudrun.trigger.deployed")
             .add("send", "gmail.action.send",
                  list_send("Deployed: {{service}} now runs {{tag}}",
                            "{{service}} ({{where}}) now runs {{image}}\nDigest: {{digest}}\n"
                            "Before: {{previousImage}}\nRevision: {{revision}}\n{{link}}"));
         return assemble_template_graph(
             "Deployed to production → email the release list",
             {account_boxes(r, "g", 0, "google.provider", "google.account", "google.cloud")},
             account_link(r, "g", "google.account", "gcloud"), std::move(s.chain));
       }},
      {"deployed-watch-errors",
       [](const registry::Registry& r) {
         // This template branches, so its row ends at the condition and the phone step is attached
         // by hand below. The delay and the span of logs read are both 30 minutes, so the read
         // covers the time since the deploy; change them together, along with the message text and
         // the name.
         Steps s{r, 440};
         s.add("deployed", "cloudrun.trigger.deployed")
             .add("wait", "logic.delay", Json{{"amount", 30}, {"unit", "minutes"}})
             .add("logs", "gcloud.action.read_logs", Json{{"minutes", "30"}, {"severity", "ERROR"}})
             .add("any", "logic.if", Json{{"field", "count"}, {"op", "greater"}, {"value", "0"}});
         // Four steps stand before it, so the column is 4 × 300 = 1200. It is not pushed onto the
         // chain, unlike in the other phone templates, because the chain would wire it from "out".
         auto [phone, tg] = phone_delivery(
             r, 1200, "Errors after a deploy: {{resource}}",
             "{{count}} errors in the 30 minutes after the new version went live.\n{{link}}");
         // The Telegram boxes can go in with the groups already, since they need no edge to a
         // step. The chain is moved away here, so the additions below work on the finished graph.
         TemplateGraph g = assemble_template_graph(
             "Deployed → watch errors for 30 minutes",
             {account_boxes(r, "g", 0, "google.provider", "google.account", "google.cloud"),
              std::move(tg)},
             account_link(r, "g", "google.account", "gcloud"), std::move(s.chain));
         g.nodes.push_back(std::move(phone));
         // Leaves the condition by its "true" port, so the phone hears of it only when the count
         // is greater than 0. Nothing is wired to any other port of "any", and a deploy without
         // errors ends there.
         g.edges.push_back(template_edge("any", "true", "phone", "in"));
         return g;
       }},
      {"downloads-pdfs-to-drive",
       [](const registry::Registry& r) {
         // The row stands at 440 although its first step is local, because the Google boxes need
         // the space above.
         Steps s{r, 440};
         s.add("watch", "local.folder.watch", Json{{"folder", "~/Downloads"}, {"endsWith", ".pdf"}})
             .add("upload", "drive.action.upload")
             .add("done", kDesktopNote,
                  Json{{"title", "Uploaded to Drive"}, {"body", "{{name}} is in {{uploaded.folder}}."}});
         // The boxes stand at 300, above "upload", the step that uses Drive. The link is nullopt
         // because it would go to the first step, and a folder watch takes no Google account.
         return assemble_template_graph("PDFs from Downloads → Drive folder",
                                        {account_boxes(r, "g", 300, "google.provider", "google.account")},
                                        std::nullopt, std::move(s.chain));
       }},
      {"downloads-pdfs-to-folder",
       [](const registry::Registry& r) {
         // With no account boxes above, the row starts at y 0.
         Steps s{r, 0};
         // A PDF whose name already exists in the target folder is kept beside the old one
         // ("keep_both"), and the folder is made when missing, as the gallery text says. The
         // notification's {{folder}} is where the file went.
         s.add("watch", "local.folder.watch", Json{{"folder", "~/Downloads"}, {"endsWith", ".pdf"}})
             .add("move", "local.file.move",
                  Json{{"folder", "~/Documents/PDFs"},
                       {"name", "{{name}}"},
                       {"ifExists", "keep_both"},
                       {"createFolder", true}})
             .add("done", kDesktopNote,
                  Json{{"title", "PDF moved"}, {"body", "{{name}} is in {{folder}}."}});
         return assemble_template_graph("PDFs in Downloads → a folder → notify me", {},
                                        std::nullopt, std::move(s.chain));
       }},
      {"downloads-text-summary",
       [](const registry::Registry& r) {
         // Runs entirely on local steps, which is why there are no boxes and no account link. This
         // is also what the gallery's "Nothing leaves this computer" rests on, so a step that
         // sends data elsewhere would break that promise.
         Steps s{r, 0};
         s.add("watch", "local.folder.watch",
               Json{{"folder", "~/Downloads"}, {"pattern", "*.txt, *.md"}})
             .add("read", "local.file.read", Json{{"path", ""}})
             .add("summary", "ai.summarize", Json{{"length", "short"}})
             .add("note", kDesktopNote, Json{{"title", "{{name}}"}, {"body", "{{summary}}"}});
         return assemble_template_graph("New text file in Downloads → summary → notify me", {},
                                        std::nullopt, std::move(s.chain));
       }},
      {"feed-summary-to-phone",
       [](const registry::Registry& r) {
         // A feed needs no account, so the only boxes are the Telegram ones at 600, above the
         // third step, and the link stays empty.
         Steps s{r, 440};
         s.add("feed", "web.feed.new_item").add("summary", "ai.summarize", Json{{"length", "sentence"}});
         auto [phone, tg] = phone_delivery(r, 600, "{{title}}", "{{summary}}\n{{link}}");
         s.chain.push_back(std::move(phone));
         return assemble_template_graph("New feed item → summary → my phone", {std::move(tg)},
                                        std::nullopt, std::move(s.chain));
       }},
      {"github-issue-to-phone",
       [](const registry::Registry& r) {
         // One trigger and the phone: the GitHub boxes stand at 0 and the Telegram boxes at 300,
         // each above its own step.
         Steps s{r, 440};
         s.add("issue", "github.trigger.new_issue");
         auto [phone, tg] =
             phone_delivery(r, 300, "New issue in {{repo}}", "{{title}} (by {{author}})\n{{url}}");
         s.chain.push_back(std::move(phone));
         return assemble_template_graph(
             "New GitHub issue → my phone",
             {account_boxes(r, "gh", 0, "github.provider", "github.account"), std::move(tg)},
             account_link(r, "gh", "github.account"), std::move(s.chain));
       }},
      {"github-release-to-slack",
       [](const registry::Registry& r) {
         // Only the GitHub account is linked by an edge, to "release". The Slack boxes stand at
         // 300 above "post" without an edge to it. The "confirm" setting matches the gallery's
         // promise to ask first, with the post to edit.
         Steps s{r, 440};
         s.add("release", "github.trigger.new_release")
             .add("post", "slack.action.post",
                  Json{{"text", "{{repo}} {{tag}} is out: {{title}}\n{{url}}"}, {"confirm", true}});
         return assemble_template_graph(
             "New GitHub release → Slack post",
             {account_boxes(r, "gh", 0, "github.provider", "github.account"),
              account_boxes(r, "sl", 300, "slack.provider", "slack.account")},
             account_link(r, "gh", "github.account"), std::move(s.chain));
       }},
      {"high-cpu-notify",
       [](const registry::Registry& r) {
         // The limits 80 and 5 are stated again in the gallery description and the 5 in the name.
         // The notification uses {{minutes}} instead, so its text doesn't repeat the number.
         Steps s{r, 0};
         s.add("cpu", "local.cpu.high", Json{{"percent", 80}, {"minutes", 5}, {"app", ""}})
             .add("note", kDesktopNote,
                  Json{{"title", "The computer is busy"},
                       {"body", "{{cpuPercent}}% CPU for {{minutes}} minutes. Busiest: {{top}}"}});
         return assemble_template_graph("High CPU for 5 minutes → notify me", {}, std::nullopt,
                                        std::move(s.chain));
       }},
      {"image-tag-to-release-list",
       [](const registry::Registry& r) {
         // Watching a tag comes first and needs no account box; the Google boxes stand at 300,
         // above "send", and so the link is nullopt.
         Steps s{r, 440};
         s.add("moved", "dockerhub.trigger.tag_moved", Json{{"tag", "latest"}})
             .add("send", "gmail.action.send",
                  list_send("New image: {{image}}",
                            "{{repository}}:{{tag}} now points at {{shortDigest}} (it was "
                            "{{previousShort}}).\n\nPull it with: docker pull {{pull}}\n{{link}}"));
         return assemble_template_graph("New image on a tag → email the release list",
                                        {account_boxes(r, "g", 300, "google.provider", "google.account")},
                                        std::nullopt, std::move(s.chain));
       }},
      {"memory-low-notify",
       [](const registry::Registry& r) {
         // The only fixed template not built from steps here. It asks machine_watch_step for the
         // ready graph and sets just the kind, so the limits come from there or from the defaults
         // of MachineTarget. The gallery text names 1.5 GB and 2 minutes and depends on those
         // values.
         MachineTarget memory;
         memory.kind = MachineKind::Memory;
         MachineWatchGraph watch = machine_watch_step(r, memory);
         // Takes over the nodes and edges but puts the gallery's own name in place of the one
         // machine_watch_step gave.
         return TemplateGraph{"Memory running low → notify me", std::move(watch.nodes),
                              std::move(watch.edges)};
       }},
      {"morning-mcp-tool",
       [](const registry::Registry& r) {
         // The schedule starts the row, so no account is linked. Three steps come before the phone
         // step, which puts it and its Telegram boxes at 900.
         Steps s{r, 440};
         s.add("daily", "local.schedule.daily", Json{{"at", "08:00"}, {"days", "every"}})
             .add("tool", "mcp.tool")
             .add("summary", "ai.summarize", Json{{"length", "bullets"}});
         auto [phone, tg] = phone_delivery(r, 900, "Good morning", "{{summary}}");
         s.chain.push_back(std::move(phone));
         return assemble_template_graph("Every morning → an MCP tool → summary → my phone",
                                        {std::move(tg)}, std::nullopt, std::move(s.chain));
       }},
      {"outlook-email-to-todo",
       [](const registry::Registry& r) {
         // The trigger is linked from the Outlook service box through its "service" port.
         // "extract" supplies the task fields for "create", while the notes also quote the sender
         // and subject of the mail that started the run.
         Steps s{r, 440};
         s.add("mail", "outlook.trigger.new_email")
             .add("extract", "ai.extract_task")
             .add("create", "todo.action.create_task",
                  Json{{"title", "{{title}}"},
                       {"due", "{{dueDate}}"},
                       {"notes", "{{taskNotes}}\n\nFrom {{from}}: “{{subject}}”"}});
         return assemble_template_graph(
             "Outlook email → To Do task",
             {account_boxes(r, "m", 0, "microsoft.provider", "microsoft.account", "microsoft.outlook")},
             account_link(r, "m", "microsoft.account", "service"), std::move(s.chain));
       }},
      {"outlook-meeting-to-phone",
       [](const registry::Registry& r) {
         // The lead time is set as the string "10" and the gallery text says ten minutes. The
         // message uses {{minutesUntil}}, so it reports the actual time left and not the setting.
         Steps s{r, 440};
         s.add("soon", "outlook.calendar.trigger.starting_soon", Json{{"minutes", "10"}});
         auto [phone, tg] = phone_delivery(r, 300, "{{title}}", "Starts in {{minutesUntil}} min");
         s.chain.push_back(std::move(phone));
         return assemble_template_graph(
             "Outlook meeting starting soon → my phone",
             {account_boxes(r, "m", 0, "microsoft.provider", "microsoft.account", "microsoft.calendar"),
              std::move(tg)},
             account_link(r, "m", "microsoft.account", "service"), std::move(s.chain));
       }},
      {"page-changed-notify",
       [](const registry::Registry& r) {
         // Two local-looking steps with no account, so the row stands at y 0 and the graph has no
         // boxes.
         Steps s{r, 0};
         s.add("page", "web.page.changed")
             .add("note", kDesktopNote, Json{{"title", "A page changed"}, {"body", "{{url}}\n{{text}}"}});
         return assemble_template_graph("Page changed → notify me", {}, std::nullopt,
                                        std::move(s.chain));
       }},
      {"trello-card-to-phone",
       [](const registry::Registry& r) {
         // Trello has no service box in this graph, so the account box "t-a" feeds the trigger
         // directly.
         Steps s{r, 440};
         s.add("card", "trello.trigger.card");
         auto [phone, tg] =
             phone_delivery(r, 300, "New card on {{board}}", "{{name}} ({{list}})\n{{url}}");
         s.chain.push_back(std::move(phone));
         return assemble_template_graph(
             "New Trello card → my phone",
             {account_boxes(r, "t", 0, "trello.provider", "trello.account"), std::move(tg)},
             account_link(r, "t", "trello.account"), std::move(s.chain));
       }},
      {"weekly-digest-to-list",
       [](const registry::Registry& r) {
         // Both "read" and "send" work with Google, yet there is one set of boxes, at 300 above
         // "read", and no account edge, because the first step is a schedule. {{docTitle}} in the
         // subject comes from an earlier step than the summary in the body.
         Steps s{r, 440};
         s.add("weekly", "local.schedule.daily", Json{{"at", "09:00"}, {"days", "mon"}})
             .add("read", "docs.action.read")
             .add("summary", "ai.summarize",
                  Json{{"length", "bullets"},
                       {"instructions",
                        "This is a team's running notes doc. Sum up what's new or decided, "
                        "what's next and who does it. Plain words, no greeting."}})
             .add("send", "gmail.action.send",
                  list_send("Weekly digest: {{docTitle}}", "{{summary}}"));
         return assemble_template_graph("Weekly digest to a list",
                                        {account_boxes(r, "g", 300, "google.provider", "google.account")},
                                        std::nullopt, std::move(s.chain));
       }},
      // The two whose boxes are placed by hand; their steps stand at y 420.
      {"daily-slack-summary",
       [](const registry::Registry& r) {
         // Filled in without the helpers for groups and chains, so node ids such as "sacct" don't
         // follow the prefix scheme, and account_link can't be used with them. Edges name these
         // ids as plain strings: renaming a node means renaming it in the edges too.
         TemplateGraph g;
         g.name = "Daily Slack channel summary";
         g.nodes = {
             box(r, "slack", "slack.provider", 300, 0),
             box(r, "sacct", "slack.account", 300, 140),
             template_node(r, "daily", "local.schedule.daily", 0, 420,
                           Json{{"at", "09:00"}, {"days", "every"}}),
             template_node(r, "read", "slack.action.read_channel", 300, 420, Json{{"hours", 24}}),
             template_node(r, "summary", "ai.summarize", 600, 420,
                           Json{{"length", "bullets"},
                                {"instructions",
                                 "Say who said what where it matters. Point out decisions, open "
                                 "questions and anything addressed to me. If there were no "
                                 "messages, say so."}}),
             template_node(r, "dm", "slack.action.dm", 900, 420,
                           Json{{"to", "me"},
                                {"text",
                                 "The last day in #{{channelName}} ({{count}} messages):\n{{summary}}"}})};
         // The first edge joins the two Slack boxes and the other three run along the row. No edge
         // goes from the account to a step, as the row begins with a schedule.
         g.edges = {template_edge("slack", "accounts", "sacct", "provider"),
                    template_edge("daily", "out", "read", "in"),
                    template_edge("read", "out", "summary", "in"),
                    template_edge("summary", "out", "dm", "in")};
         return g;
       }},
      {"sheet-comment-to-phone",
       [](const registry::Registry& r) {
         // Two columns: the Google boxes and the trigger at x 0, the Telegram boxes and the phone
         // step at 300.
         TemplateGraph g;
         g.name = "Sheet comment → my phone";
         g.nodes = {box(r, "google", "google.provider", 0, 0),
                    box(r, "gacct", "google.account", 0, 140),
                    box(r, "drive", "google.drive", 0, 280),
                    box(r, "comment", "drive.trigger.comment_sheets", 0, 420),
                    box(r, "telegram", "telegram.provider", 300, 0),
                    box(r, "tacct", "telegram.account", 300, 140),
                    template_node(r, "phone", kPhone, 300, 420,
                                  Json{{"title", "New comment on {{fileName}}"},
                                       {"text", "{{author}}: {{text}}"}})};
         // The port names "services" and "drive" are written out here and not looked up with
         // first_output, so a renamed port in the registry has to be changed by hand. The third
         // edge feeds the trigger its account; the Telegram boxes are joined only to each other.
         g.edges = {template_edge("google", "accounts", "gacct", "provider"),
                    template_edge("gacct", "services", "drive", "account"),
                    template_edge("drive", "drive", "comment", "account"),
                    template_edge("comment", "out", "phone", "in"),
                    template_edge("telegram", "accounts", "tacct", "provider")};
         return g;
       }},
  };
  return builders;
}

// ---------------------------------------------------------------------------------------------
// The template families: one graph per service of a task tracker or a mailbox.

std::string list_noun(const TaskService& s) {
  // The word used in names and titles. Nouns other than "card" and "issue" become "task", so a
  // service with some other kind of item still reads naturally in "Overdue tasks → my phone".
  if (s.item_noun == "card") return "card";
  if (s.item_noun == "issue") return "issue";
  return "task";
}
// Unlike list_noun this turns "card" into "task" as well; only "issue" is kept.
std::string update_noun(const TaskService& s) { return s.item_noun == "issue" ? "issue" : "task"; }
// The placeholder that tells a comment step which item to write on: Linear triggers are read by
// {{key}}, those of the other trackers by {{id}}.
std::string item_placeholder(const TaskService& s) { return s.key == "linear" ? "{{key}}" : "{{id}}"; }

// Prefix "t" is fixed here because task_family calls account_link with the same "t"; changing one
// alone would leave the edge pointing at a missing node.
BoxGroup task_boxes(const registry::Registry& r, const TaskService& s, double x) {
  return account_boxes(r, "t", x, s.provider_type, s.account_type);
}
// Prefix "gh" differs from the tracker's "t", so both groups can stand in one graph without
// clashing ids.
BoxGroup github_boxes(const registry::Registry& r, double x) {
  return account_boxes(r, "gh", x, "github.provider", "github.account");
}

// Builds one graph for a base template and a tracker. The service pointer is read without a check,
// so it must not be null. An unknown base gives nullopt, which gallery_catalogue passes on as "no
// such template".
std::optional<TemplateGraph> task_family(const registry::Registry& r, const TaskTemplate& t) {
  const TaskService& s = *t.service;
  const std::string label(s.label);
  // Worked out up front for the bases whose first step watches the tracker. The push template
  // starts at GitHub and links that account instead.
  const AccountLink from_tracker = account_link(r, "t", s.account_type);
  Steps steps{r, 440};
  if (t.base == "done-daily-list" || t.base == "overdue-daily-list") {
    const bool done = t.base == "done-daily-list";
    const std::string word = done ? "Done" : "Overdue";
    const std::string_view trigger = done ? s.done_type : s.past_due_type;
    // Finished tasks in Asana are checked with "60" and the rest with "1440", in line with the
    // gallery's "Once a day (every hour with Asana)": 24 × 60 = 1440. The overdue list uses "1440"
    // with Asana too, because `done` is tested first.
    const std::string every = done && trigger == "asana.trigger.task_completed" ? "60" : "1440";
    // With "deliver" set to "list" the trigger hands over one {{summary}} of all the tasks, which
    // is what the phone step prints. The per-task template below uses "each".
    steps.add("watch", trigger, Json{{"deliver", "list"}, {"every", every}});
    // The "s" after the noun makes the plural, so a tracker of cards gives the title "Overdue
    // cards".
    auto [phone, tg] =
        phone_delivery(r, 300, fmt::format("{} {}s", word, list_noun(s)), "{{summary}}");
    steps.chain.push_back(std::move(phone));
    return assemble_template_graph(fmt::format("{} {}s → my phone ({})", word, list_noun(s), label),
                                   {task_boxes(r, s, 0), std::move(tg)}, from_tracker,
                                   std::move(steps.chain));
  }
  // Both templates watch the tracker and then post a comment on the same item, differing only in
  // the trigger and the wording. The trigger has to come first so that the tracker's account link
  // reaches it.
  if (t.base == "task-quiet-nudge" || t.base == "overdue-ask-due-date") {
    const bool quiet = t.base == "task-quiet-nudge";
    if (quiet)
      steps.add("watch", s.quiet_type, Json{{"target", "scope"}, {"quietFor", "72"}});
    else
      steps.add("watch", s.past_due_type, Json{{"deliver", "each"}});
    // The item to comment on is a placeholder filled from the watch step. The wording depends on
    // it as well: {{quietDays}} goes with the quiet trigger and {{when}} with the overdue one, so
    // the two texts can't be swapped.
    steps.add("comment", s.comment_type,
              comment_settings(s, item_placeholder(s),
                               quiet ? "Hi! Could you add a quick update on {{title}}? Nothing "
                                       "has been posted here for {{quietDays}} days."
                                     : "{{title}} was due {{when}}. Could you update the due "
                                       "date, or say what's blocking it?"));
    // The label goes into the name so that drafts of the same template for different trackers can
    // be told apart.
    return assemble_template_graph(
        quiet ? fmt::format("No update for 3 days → ask for one ({})", label)
              : fmt::format("Past due → ask for a new date ({})", label),
        {task_boxes(r, s, 0)}, from_tracker, std::move(steps.chain));
  }
  if (t.base == "push-set-in-progress") {
    // The tracker's key tells the GitHub trigger which kind of task link to look for in the
    // commits, so it must belong to the same service as the status step below.
    steps.add("push", "github.trigger.new_push", Json{{"taskLinks", s.key}});
    // "onlyForward" upholds the promise that a task already at or past the chosen status is left
    // alone, and "confirm" the promise to ask first.
    steps.add("status", s.set_status_type,
              Json{{"onlyForward", true}, {"confirm", true}, {"status", ""}});
    // GitHub stands at 0 above "push" and the tracker at 300 above "status". The link comes from
    // GitHub, since "push" is the first step.
    return assemble_template_graph(
        fmt::format("GitHub pushes → move the {} ({})", list_noun(s), label),
        {github_boxes(r, 0), task_boxes(r, s, 300)}, account_link(r, "gh", "github.account"),
        std::move(steps.chain));
  }
  // Reached when no branch above knows the base, so a new base name needs its own branch here
  // before it can be offered.
  return std::nullopt;
}

// Summarizes pushes and posts the result on the linked task. It always returns a graph; whether
// the tracker can take the update is left to uses_known_types, which looks up its update type in
// the registry.
TemplateGraph push_family(const registry::Registry& r, const TaskService& s) {
  Steps steps{r, 440};
  steps.add("push", "github.trigger.new_push", Json{{"taskLinks", s.key}});
  steps.add("summary", "ai.summarize", Json{{"length", "progress"}});
  Json comment{{"text",
                "{{summary}}\n\nSummarized locally by Talvick from {{commitWords}} · {{compareUrl}}"},
               {"confirm", true}};
  // The setting that names the task is keyed by the tracker's own noun, for example "card" or
  // "issue", so it can't be written in the list above.
  comment[std::string(s.item_noun)] = "";
  steps.add("comment", s.update_type, comment);
  // The tracker's boxes stand at 600, above the third step, while the account edge goes from
  // GitHub to the first.
  return assemble_template_graph(
      fmt::format("GitHub pushes → {} {} update", s.label, update_noun(s)),
      {github_boxes(r, 0), task_boxes(r, s, 600)}, account_link(r, "gh", "github.account"),
      std::move(steps.chain));
}

// Builds one graph for a base template and a mail service, whose pointer must not be null. All the
// graphs start with the mail trigger, so the mail account is the one that gets linked.
std::optional<TemplateGraph> email_family(const registry::Registry& r, const EmailTemplate& t) {
  const MailService& m = *t.service;
  BoxGroup mail = account_boxes(r, "g", 0, m.provider_type, m.account_type, m.service_type);
  // The service box is used only when the service has both a type and a port. With a type but no
  // port the box is still drawn, and the edge leaves the account box instead. "g-s" is the id that
  // account_boxes gives the service box for prefix "g".
  const AccountLink link = m.service_type && m.service_port
                               ? AccountLink{"g-s", std::string(*m.service_port)}
                               : account_link(r, "g", m.account_type);
  Steps steps{r, 440};
  if (t.base == "email-summary-to-phone") {
    steps.add("mail", m.new_mail_type);
    steps.add("summary", "ai.summarize", Json{{"length", "sentence"}});
    auto [phone, tg] = phone_delivery(r, 600, "Email from {{from}}", "{{subject}}\n{{summary}}");
    steps.chain.push_back(std::move(phone));
    return assemble_template_graph("Email from someone → summary → my phone",
                                   {std::move(mail), std::move(tg)}, link, std::move(steps.chain));
  }
  // The remaining templates all start from a starred or flagged mail. A mail service without such
  // a trigger gives nullopt, so gallery_template_id goes on to its next variant.
  if (!m.starred_type) return std::nullopt;
  // One row per task tool, holding all that differs between the starred-mail templates; a further
  // tool needs a row here and an entry in the gallery list.
  struct Target {
    std::string_view base, title, provider, account, type;
    Json settings;
  };
  // Only the Asana row sets "confirm", in step with the gallery texts, which promise a question
  // before creating the task for Asana alone. The Notion row has no due date, and its description
  // doesn't mention one.
  const Target targets[] = {
      {"starred-email-to-asana", "Asana task", "asana.provider", "asana.account",
       "asana.action.create_task",
       Json{{"name", "{{title}}"},
            {"due", "{{dueDate}}"},
            {"notes", "{{taskNotes}}\n\nFrom {{from}}: “{{subject}}”"},
            {"assignee", "me"},
            {"confirm", true}}},
      {"starred-email-to-todoist", "Todoist task", "todoist.provider", "todoist.account",
       "todoist.action.create_task",
       Json{{"title", "{{title}}"},
            {"due", "{{dueDate}}"},
            {"notes", "{{taskNotes}}\n\nFrom {{from}}: “{{subject}}”"}}},
      {"starred-email-to-notion", "Notion database item", "notion.provider", "notion.account",
       "notion.action.create_item",
       Json{{"title", "{{title}}"}, {"text", "{{taskNotes}}\n\nFrom {{from}}: “{{subject}}”"}}},
  };
  // The base names differ, so at most one row matches and the loop returns there. That is also why
  // `mail` and the steps can be moved out inside the loop.
  for (const Target& target : targets) {
    if (target.base != t.base) continue;
    steps.add("starred", *m.starred_type);
    steps.add("extract", "ai.extract_task");
    steps.add("create", target.type, target.settings);
    return assemble_template_graph(
        fmt::format("{} email → {}", m.key == "gmail" ? "Starred" : "Flagged", target.title),
        {std::move(mail), account_boxes(r, "t", 600, target.provider, target.account)}, link,
        std::move(steps.chain));
  }
  return std::nullopt;
}

// Tries the families in a fixed order, and the first that recognizes the id decides. When its
// builder then returns nullopt, the later families are not asked.
std::optional<TemplateGraph> family_template(const registry::Registry& registry,
                                             std::string_view template_id) {
  if (auto task = task_templates_for(template_id)) return task_family(registry, *task);
  if (const TaskService* push = push_templates_for(template_id)) return push_family(registry, *push);
  if (auto email = email_templates_for(template_id)) return email_family(registry, *email);
  return std::nullopt;
}

}  // namespace

// Settings for a comment that mentions everyone assigned and asks before posting. The item goes
// under the tracker's own noun, so a service whose noun is "card" with item "{{id}}" gets "card":
// "{{id}}" beside the three fixed keys.
Json comment_settings(const TaskService& service, std::string_view item, std::string_view text) {
  Json out{{"text", text}, {"mention", "everyone"}, {"confirm", true}};
  out[std::string(service.item_noun)] = item;
  return out;
}

// Works on a finished workflow, so it has to run after finish_template_workflow. The engine call's
// result is dropped, and whatever it does reaches the caller only through `workflow`.
void add_via_boxes(const registry::Registry& registry, Workflow& workflow) {
  (void)engine::link_sends_as_steps(registry, workflow);
}

// A fixed builder wins over a family with the same id. The graph isn't checked against the
// registry here, so it may hold node types the registry doesn't know; callers must apply
// uses_known_types before using it.
std::optional<TemplateGraph> gallery_catalogue(const registry::Registry& registry,
                                               std::string_view template_id) {
  const auto& builders = fixed_templates();
  auto it = builders.find(template_id);
  if (it == builders.end()) return family_template(registry, template_id);
  return it->second(registry);
}

// Finds the id under which a template can be offered with this registry, or nullopt if there is
// none. The id itself is tried first, and variants with a service key only after that, so fixed
// templates and ids that already name a service come back unchanged.
std::optional<std::string> gallery_template_id(const registry::Registry& registry,
                                               std::string_view template_id) {
  // Builds the whole graph and throws it away, because the node types a template needs are known
  // only from its nodes.
  auto usable = [&](std::string_view id) {
    auto graph = gallery_catalogue(registry, id);
    return graph && uses_known_types(registry, *graph);
  };
  if (usable(template_id)) return std::string(template_id);
  // A family's template is offered with the first service this build has the steps of.
  std::vector<std::string> variants;
  // The order of task_services() sets the preference: the first service whose steps are all known
  // is the one offered.
  if (task_templates_for(template_id) || push_templates_for(template_id))
    for (const TaskService& s : task_services()) variants.push_back(fmt::format("{}:{}", template_id, s.key));
  // The prefix test also lets in starred-email ids that email_templates_for doesn't recognize
  // without a service key. The variants have the form "starred-email-to-asana:gmail", tried in the
  // order of mail_services().
  if (email_templates_for(template_id) || template_id.starts_with("starred-email-to-"))
    for (const MailService& m : mail_services()) variants.push_back(fmt::format("{}:{}", template_id, m.key));
  for (const auto& id : variants)
    if (usable(id)) return id;
  return std::nullopt;
}

// A single unknown type rules out the whole graph, account boxes included. A graph with no nodes
// counts as known, since there is nothing to fail.
bool uses_known_types(const registry::Registry& registry, const TemplateGraph& graph) {
  return std::all_of(graph.nodes.begin(), graph.nodes.end(), [&](const Node& n) {
    return registry::find_type(registry, n.type_id) != nullptr;
  });
}

// Expects an id as gallery_json gives it. It doesn't search for variants, so a base name that
// can't be built as it stands gives nullopt, even if one of its variants could be.
std::optional<Workflow> template_draft(const registry::Registry& registry,
                                       std::string_view template_id, std::uint64_t now_ms) {
  auto graph = gallery_catalogue(registry, template_id);
  // The check comes before the graph is moved into the workflow, so no draft is made with a step
  // the registry doesn't have.
  if (!graph || !uses_known_types(registry, *graph)) return std::nullopt;
  Workflow workflow = finish_template_workflow(std::move(*graph), now_ms);
  // Comes after the draft is made, because it needs a Workflow and not a bare graph. Code that
  // calls finish_template_workflow directly has to make this call itself to get the same result.
  add_via_boxes(registry, workflow);
  return workflow;
}

}  // namespace talvick::pipelines::service
