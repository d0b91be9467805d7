/*
 * Checks the template gallery against catalogs made up from the templates themselves. named_types
 * collects the step types the graphs mention, catalog_of turns a set of type ids into a registry,
 * and full_catalog keeps the one holding them all. The tests then follow a template from list
 * entry to graph to finished draft, and pass smaller or empty catalogs to see what is left out.
 * Because the full catalog follows the templates, a step type added to one needs no change here,
 * unless type_of would give it the wrong kind.
 */
#include "pipelines/service/gallery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pipelines/registry/registry.h"
#include "pipelines/service/drafts.h"
#include "pipelines/service/machine.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using registry::NodeType;
using store::Edge;
using store::Node;
using store::NodeKind;
using ::testing::ElementsAre;

// Every step type the fixed templates name, as read from the graphs they make with an empty
// catalog.
std::set<std::string> named_types() {
  // An empty catalog is enough because gallery_catalogue still makes steps whose type is unknown.
  // It also avoids a circle, since full_catalog is built from the result of this function.
  const registry::Registry empty;
  std::set<std::string> types;
  for (const GalleryTemplate& t : gallery_templates()) {
    auto graph = gallery_catalogue(empty, t.id);
    if (!graph) continue;
    for (const Node& n : graph->nodes) types.insert(n.type_id);
  }
  return types;
}

// Works out the kind from the spelling of the id. An id that matches no pattern stays an Action,
// as "microsoft.outlook" does, while "local.cpu.high" becomes a Trigger through its ".high"
// ending. The checks run in order without an else, so the trigger patterns win over the earlier
// ones.
NodeType type_of(const std::string& id) {
  NodeKind kind = NodeKind::Action;
  if (id.ends_with(".provider")) kind = NodeKind::Provider;
  if (id.ends_with(".account")) kind = NodeKind::Account;
  if (id.find(".trigger.") != std::string::npos || id.ends_with(".watch") ||
      id.ends_with(".high") || id.ends_with(".use") || id.ends_with(".changed") ||
      id.ends_with(".new_item") || id.starts_with("local.schedule."))
    kind = NodeKind::Trigger;
  return registry::new_node_type(id, id, kind);
}

// A catalog with the given types; "github.account" has an output port, the other account
// types have none.
registry::Registry catalog_of(const std::set<std::string>& ids) {
  // The catalog's records view their ids; these stay for the whole test program.
  static std::set<std::string> kept;
  registry::Registry r;
  for (const std::string& given : ids) {
    // The record must be built from the kept copy, not from `given`, whose set may be a temporary
    // that is gone after the call. A std::set doesn't move its elements when it grows, so earlier
    // views stay valid, and inserting an id twice gives back the first copy.
    const std::string& id = *kept.insert(given).first;
    NodeType t = type_of(id);
    // One account type with a port and the rest without lets the tests reach both the "first
    // output port" path and the fallback names.
    if (id == "github.account") t.outputs = {{"repos", "Repositories"}};
    // Two defaults, so that a test can override one and see that the other survives.
    if (id == "local.cpu.high") t.default_config = Json{{"percent", 90}, {"every", 30}};
    r.types.push_back(std::move(t));
  }
  return r;
}

// Built on first use and then shared by reference, so tests must treat it as read-only; one that
// needs other types makes its own with catalog_of.
const registry::Registry& full_catalog() {
  static const registry::Registry r = catalog_of(named_types());
  return r;
}

TEST(Gallery, TheFixedListInOrderWithItsStarters) {
  const auto& list = gallery_templates();
  // Fatal on purpose: the fixed index below would read past the end of a shorter list.
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front().id, "cloud-error-explained-to-phone");
  EXPECT_EQ(list[20].id, "github-pushes-to-task");
  EXPECT_EQ(list.back().id, "morning-mcp-tool");
  EXPECT_EQ(list.back().group, "Websites and tools");
  std::vector<std::string_view> starters;
  std::set<std::string_view> ids;
  for (const GalleryTemplate& t : list) {
    ids.insert(t.id);
    EXPECT_FALSE(t.description.empty()) << t.id;
    if (t.starter) starters.push_back(t.id);
  }
  // The set drops duplicates, so a full count here means that no two templates share an id.
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_THAT(starters, ElementsAre("high-cpu-notify", "memory-low-notify", "downloads-pdfs-to-folder"));
  // Each fixed template's title is the name of the pipeline it makes (a family's pipeline is
  // named after its service).
  for (const GalleryTemplate& t : list) {
    if (task_templates_for(t.id) || push_templates_for(t.id) || email_templates_for(t.id) ||
        std::string_view(t.id).starts_with("starred-email-to-"))
      continue;
    if (auto graph = gallery_catalogue(full_catalog(), t.id)) {
      EXPECT_EQ(graph->name, t.name) << t.id;
    }
  }
}

TEST(Gallery, ListsWhatTheCatalogCanMake) {
  // With every type the templates name, every template is listed, in gallery order, with its
  // keys in order, the families' templates with their default service.
  const core::OrderedJson all = gallery_json(full_catalog(), gallery_templates());
  ASSERT_EQ(all.size(), 32u);
  // Compares the dumped text, so key order counts, while the line breaks in the literal vanish in
  // the parse. The description is spliced in unescaped: a double quote or backslash in the first
  // template's description would break this expected JSON.
  EXPECT_EQ(all[0].dump(),
            core::OrderedJson::parse(R"({"id":"cloud-error-explained-to-phone",
              "name":"Production error → explain locally → my phone",
              "description":")" + std::string(gallery_templates()[0].description) +
                                     R"(","group":"Cloud monitoring","starter":false})")
                .dump());
  // With this computer's steps alone: the templates that need nothing else.
  const auto local = catalog_of({"local.cpu.high", "local.notify.desktop", "local.machine.use",
                                 "local.folder.watch", "local.file.move", "local.file.read"});
  std::vector<std::string> ids;
  for (const auto& entry : gallery_json(local, gallery_templates())) ids.push_back(entry["id"]);
  // These are the same three ids that are marked as starters, which ties that flag to needing no
  // account.
  EXPECT_THAT(ids, ElementsAre("high-cpu-notify", "memory-low-notify", "downloads-pdfs-to-folder"));
  EXPECT_TRUE(gallery_json(registry::Registry{}, gallery_templates()).empty());
}

TEST(TemplateFamilies, GraphsPerService) {
  const auto& r = full_catalog();
  struct Case {
    std::string_view id;
    std::optional<std::string> name;  // none: not a template
  };
  // Covers a family id alone (its default service), with a named service, and with a service the
  // family lacks, which must give no graph.
  const Case cases[] = {
      {"done-daily-list", "Done tasks → my phone (Asana)"},
      {"done-daily-list:trello", "Done cards → my phone (Trello)"},
      {"done-daily-list:jira", std::nullopt},
      {"github-pushes-to-task:trello", "GitHub pushes → Trello task update"},
      {"push-set-in-progress:trello", "GitHub pushes → move the card (Trello)"},
      {"starred-email-to-asana:mail", "Flagged email → Asana task"},
      {"starred-email-to-asana", "Starred email → Asana task"},
      {"starred-email-to-asana:outlook", std::nullopt},
      {"email-summary-to-phone:outlook", "Email from someone → summary → my phone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto graph = gallery_catalogue(r, c.id);
    ASSERT_EQ(graph.has_value(), c.name.has_value());
    if (graph) {
      EXPECT_EQ(graph->name, *c.name);
    }
  }
  // Reads one setting of the step with the given id, or null when the step or key is missing, so a
  // misspelt name fails the comparison. The graph is used unchecked: pass only ids that are known
  // to make one.
  auto setting = [&](std::string_view id, std::string_view node, std::string_view key) {
    auto graph = gallery_catalogue(r, id);
    for (const auto& n : graph->nodes)
      if (n.id == node) return n.config.value(std::string(key), Json());
    return Json();
  };
  EXPECT_EQ(setting("done-daily-list", "watch", "every"), "60");
  EXPECT_EQ(setting("done-daily-list:trello", "watch", "every"), "1440");
  // The same comment step names its item under a different key for each service: "issue" for
  // linear, "page" for notion.
  EXPECT_EQ(setting("task-quiet-nudge:linear", "comment", "issue"), "{{key}}");
  EXPECT_EQ(setting("task-quiet-nudge:notion", "comment", "page"), "{{id}}");
  EXPECT_EQ(setting("task-quiet-nudge", "comment", "confirm"), true);
  EXPECT_EQ(setting("task-quiet-nudge", "comment", "mention"), "everyone");
  // Gives the source of the first link into the step's "account" port as "node:port", or an empty
  // string when there is none.
  auto link_into = [&](std::string_view id, std::string_view node) {
    auto graph = gallery_catalogue(r, id);
    for (const auto& e : graph->edges)
      if (e.to_node == node && e.to_port == "account") return e.from_node + ":" + e.from_port;
    return std::string();
  };
  EXPECT_EQ(link_into("email-summary-to-phone:outlook", "mail"), "g-s:service");
  // Without a service box the link starts at the account box. Only the first four characters are
  // compared, which leaves the port name open.
  EXPECT_EQ(link_into("email-summary-to-phone:fastmail", "mail").substr(0, 4), "g-a:");
}

TEST(TemplateBuilders, BoxesLinksAndChains) {
  const auto& r = full_catalog();
  BoxGroup m = account_boxes(r, "m", 0, "microsoft.provider", "microsoft.account", "microsoft.outlook");
  ASSERT_EQ(m.nodes.size(), 3u);
  EXPECT_EQ(m.nodes[0].id, "m-p");
  EXPECT_EQ(m.nodes[1].position.y, 140);
  EXPECT_EQ(m.nodes[2].position.y, 280);
  EXPECT_EQ(m.nodes[1].kind, NodeKind::Account);
  // microsoft.account has no output port in this catalog, so the second link leaves from the
  // fallback "services".
  EXPECT_THAT(m.edges, ElementsAre(Edge{"m-p-m-a", "m-p", "accounts", "m-a", "provider"},
                                   Edge{"m-a-m-s", "m-a", "services", "m-s", "account"}));
  BoxGroup gh = account_boxes(r, "gh", 300, "github.provider", "github.account");
  EXPECT_EQ(gh.nodes.size(), 2u);
  EXPECT_EQ(gh.nodes[0].position.x, 300);

  const AccountLink link = account_link(r, "gh", "github.account");
  EXPECT_EQ(link.node, "gh-a");
  EXPECT_EQ(link.port, "repos");  // the account type's first output port
  // The fallback here is "account", not the "services" that account_boxes uses between an account
  // and its service box.
  EXPECT_EQ(account_link(r, "t", "trello.account").port, "account");
  EXPECT_EQ(account_link(r, "m", "microsoft.account", "service").node, "m-s");

  // A link with no chain adds no link edge.
  TemplateGraph empty = assemble_template_graph("x", {gh}, link, {});
  // The one link left is the group's own, from provider to account.
  EXPECT_EQ(empty.edges.size(), 1u);

  // A default setting the template also sets ends with the template's value.
  const Node cpu = template_node(r, "cpu", "local.cpu.high", 0, 0, Json{{"percent", 80}});
  // The catalog's defaults are percent 90 and every 30; the template's 80 replaces the first and
  // the second is kept.
  EXPECT_EQ(cpu.config, (Json{{"percent", 80}, {"every", 30}}));
  EXPECT_EQ(cpu.kind, NodeKind::Trigger);
}

TEST(TemplateDraft, HighCpuBecomesASwitchedOffPipelineWithFreshIds) {
  const auto& r = full_catalog();
  auto wf = template_draft(r, "high-cpu-notify", 1234);
  ASSERT_TRUE(wf);
  EXPECT_FALSE(wf->enabled);
  EXPECT_EQ(wf->name, "High CPU for 5 minutes → notify me");
  EXPECT_EQ(wf->id.size(), 32u);
  EXPECT_EQ(wf->created_at, 1234u);
  EXPECT_EQ(wf->updated_at, 1234u);
  ASSERT_EQ(wf->nodes.size(), 2u);
  // Cutting off "cpu" leaves the dash and eight characters, nine in all. The checks below expect
  // this one suffix on both steps and on the link, where it is added once at the end: "cpu-note"
  // plus the suffix.
  const std::string suffix = wf->nodes[0].id.substr(3);
  ASSERT_EQ(suffix.size(), 9u);
  EXPECT_EQ(wf->nodes[1].id, "note" + suffix);
  EXPECT_EQ(wf->nodes[0].config["app"], "");
  EXPECT_EQ(wf->nodes[0].position.y, 0);
  EXPECT_THAT(wf->edges, ElementsAre(Edge{"cpu-note" + suffix, "cpu" + suffix, "out", "note" + suffix, "in"}));
  // Two drafts never share ids.
  auto again = template_draft(r, "high-cpu-notify", 1234);
  // Both drafts are made with the same time, so the ids can't be derived from it alone.
  EXPECT_NE(again->id, wf->id);
  EXPECT_NE(again->nodes[0].id, wf->nodes[0].id);

  // In turn: a service on a template that has no variants, wrong letter case, an unknown id, and a
  // service outside the family.
  for (const char* unknown : {"high-cpu-notify:gmail", "High-CPU-notify", "nothing", "done-daily-list:jira"})
    EXPECT_FALSE(template_draft(r, unknown, 1)) << unknown;
  // A template whose steps the catalog lacks is not made.
  EXPECT_FALSE(template_draft(catalog_of({"local.cpu.high"}), "high-cpu-notify", 1));
}

TEST(TemplateDraft, GraphsOfTheCatalogue) {
  const auto& r = full_catalog();
  auto deployed = gallery_catalogue(r, "deployed-watch-errors");
  ASSERT_TRUE(deployed);
  // With the count settled first, back() below can't be called on an empty list.
  ASSERT_EQ(deployed->edges.size(), 8u);
  EXPECT_EQ(deployed->edges.back(), (Edge{"any-phone", "any", "true", "phone", "in"}));
  EXPECT_EQ(deployed->nodes.back().id, "phone");

  // The Google boxes of these templates have no link to a step: their first step uses no
  // account.
  for (const char* id : {"weekly-digest-to-list", "downloads-pdfs-to-drive", "image-tag-to-release-list"}) {
    auto g = gallery_catalogue(r, id);
    ASSERT_TRUE(g) << id;
    for (const Edge& e : g->edges) EXPECT_NE(e.to_port, "account") << id << " " << e.id;
    // Group boxes come before the chain, so the provider box is the first node even when no step
    // is linked to it.
    EXPECT_EQ(g->nodes[0].id, "g-p") << id;
    EXPECT_EQ(g->nodes[0].position.x, 300) << id;
  }

  auto memory = gallery_catalogue(r, "memory-low-notify");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->name, "Memory running low → notify me");
  ASSERT_EQ(memory->nodes.size(), 2u);
  EXPECT_EQ(memory->nodes[0].type_id, "local.machine.use");
  EXPECT_EQ(memory->nodes[0].config["metric"], "memory_free");
  EXPECT_EQ(memory->nodes[1].config["title"], "Memory is running low");

  auto aws = gallery_catalogue(r, "aws-error-explained-to-phone");
  ASSERT_TRUE(aws);
  std::vector<std::string> ids;
  for (const Node& n : aws->nodes) ids.push_back(n.id);
  EXPECT_THAT(ids, ElementsAre("w-p", "w-a", "tg-p", "tg-a", "errors", "explain", "phone"));
  // Each of the two groups adds one provider-to-account link, at indexes 0 and 1, so the account
  // link into the first chain step is at index 2.
  EXPECT_EQ(aws->edges[2], (Edge{"w-a-errors", "w-a", "account", "errors", "account"}));
  EXPECT_EQ(aws->nodes.back().position.x, 600);
  EXPECT_EQ(aws->nodes.back().position.y, 440);

  auto slack = gallery_catalogue(r, "daily-slack-summary");
  ASSERT_TRUE(slack);
  EXPECT_EQ(slack->nodes.size(), 6u);
  EXPECT_EQ(slack->edges.size(), 4u);
  EXPECT_EQ(slack->nodes[2].position.y, 420);
}

}  // namespace
}  // namespace talvick::pipelines::service
