/*
 * Checks the sentences and permission keys that step_data_access_notes gives for a pipeline, using
 * workflows built in memory and a catalog put together here. A test lists its steps as StepDef
 * values; notes_of turns them into a workflow, adds fixed lookups for accounts, email lists and
 * provider names, and returns the notes. The parameterized suite compares class, text and keys for
 * one step at a time, with account uses left out. The tests after it cover what depends on several
 * steps, on the account or on the setting: merging, order, newness, fallback names and an account
 * taken over a wire. Building the workflow and making the notes read the same shared catalog, so
 * both agree on a step's type and kind.
 */
#include "pipelines/proposal/notes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/paths.h"
#include "pipelines/nodes/local/local.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::proposal {
namespace {

using core::Json;
using registry::NodeType;
using store::NodeKind;
using store::PermissionClass;

// A catalog with the palette's categories, the This-computer family as shipped, and stand-ins
// for the types of the families that are not built here (only what the notes read of them).
registry::Registry test_registry() {
  registry::Registry r;
  // The palette's own table is used, because a provider without a display name falls back to its
  // category's name. The Jira, Asana and Containers account texts expected below come from here.
  r.categories = registry::category_table();
  for (auto& t : nodes::local::local_catalog()) r.types.push_back(std::move(t));

  // Appends a type and returns a reference to it inside r.types, so that a caller can set one more
  // field in the same statement. Finish with the reference before the next add, since growing the
  // container may move its elements.
  auto add = [&](std::string_view id, std::string_view name, NodeKind kind,
                 std::string_view category, std::optional<std::string_view> provider = {},
                 bool scopes = true) -> NodeType& {
    NodeType t = registry::new_node_type(id, name, kind);
    t.category = category;
    t.provider = provider;
    // Scopes are given only along with a provider, so a type added without one has neither. The
    // tests expect no account note from such types, even when the step names an account, as with
    // ai.cloud.
    if (scopes && provider) t.scopes = {"scope"};
    r.types.push_back(std::move(t));
    return r.types.back();
  };
  // The sends_out flag is what sets this type apart from ai.summarize, which has the same kind and
  // category. The first is expected to give a SendsOut note keyed by cloud provider, the second
  // the ai:local note.
  add("ai.cloud", "Ask a cloud model", NodeKind::Ai, "ai").sends_out = true;
  add("ai.summarize", "Summarize", NodeKind::Ai, "ai");
  // The confirm default decides the words after the step's name when its config has no confirm of
  // its own: true gives "(asks you first)", and false, as for Slack below, gives "(without
  // asking)". Types with no such default, like the Outlook and Jira actions, get no words in
  // brackets.
  add("gmail.action.send", "Send email", NodeKind::Action, "google", "google").default_config =
      Json{{"confirm", true}};
  add("gmail.trigger.new_email", "New email", NodeKind::Trigger, "google", "google");
  add("outlook.action.send", "Send email (Outlook)", NodeKind::Action, "microsoft", "microsoft");
  add("slack.action.post", "Post message", NodeKind::Action, "slack", "slack").default_config =
      Json{{"confirm", false}};
  add("jira.action.comment", "Comment", NodeKind::Action, "jira", "jira");
  add("asana.action.create", "Create task", NodeKind::Action, "asana", "asana");
  // Category and provider differ on purpose for the monitoring types. The account note is worded
  // from the provider, so a watch in the monitoring category still reads "Uses your Google
  // account".
  for (const char* id : {"gcloud.trigger.alert", "gcloud.trigger.health",
                         "gcloud.trigger.log_errors", "gcloud.trigger.new_error_kind"})
    add(id, "Cloud watch", NodeKind::Trigger, "monitoring", "google");
  add("gcloud.action.read_logs", "Read logs", NodeKind::Action, "monitoring", "google");
  for (const char* id : {"azure.trigger.alert", "azure.trigger.health", "azure.trigger.log_errors",
                         "azure.trigger.new_error_kind"})
    add(id, "Azure watch", NodeKind::Trigger, "monitoring", "microsoft");
  add("azure.action.read_logs", "Read logs", NodeKind::Action, "monitoring", "microsoft");
  for (const char* id : {"aws.trigger.alarm", "aws.trigger.health", "aws.trigger.log_errors",
                         "aws.trigger.new_error_kind"})
    add(id, "AWS watch", NodeKind::Trigger, "monitoring", "aws");
  add("aws.action.read_logs", "Read logs", NodeKind::Action, "monitoring", "aws");
  // Six registries with two triggers each give twelve types. The loop variable has the same name
  // as the registry namespace, which does no harm: lookup of a name before :: ignores variables,
  // so registry::intern_text still finds the namespace.
  for (const char* registry : {"dockerhub", "ghcr", "gar", "acr", "ecr", "oci"}) {
    for (const char* kind : {".trigger.new_image", ".trigger.tag_moved"}) {
      // The id is put together in a local string that ends with each pass, while add takes views.
      // It is therefore interned before it goes into the catalog, which outlives the loop; a view
      // of the local string would dangle.
      std::string id = std::string(registry) + kind;
      // An oci registry is named by its address and belongs to no account provider. Its steps give
      // a registry note but no account note, while a Docker Hub step gives both, even with no
      // account set.
      const bool has_provider = std::string_view(registry) != "oci";
      add(registry::intern_text(id), "Image watch", NodeKind::Trigger, "containers",
          has_provider ? std::optional<std::string_view>(registry::intern_text(registry))
                       : std::nullopt);
    }
  }
  add("cloudrun.trigger.deployed", "Cloud Run deploys", NodeKind::Trigger, "containers", "google");
  add("ecs.trigger.deployed", "ECS deploys", NodeKind::Trigger, "containers", "aws");
  add("aca.trigger.deployed", "Container Apps deploys", NodeKind::Trigger, "containers",
      "microsoft");
  add("mcp.tool", "MCP tool", NodeKind::Action, "mcp");
  add("custom.script", "Custom code", NodeKind::Action, "local");
  // The request is an action and the other two are triggers. Wrapping the literal in a string_view
  // makes the comparison look at the characters; two plain char pointers would be compared by
  // address.
  for (const char* id : {"web.http.request", "web.page.changed", "web.feed.new_item"})
    add(id, "Web", id == std::string_view("web.http.request") ? NodeKind::Action : NodeKind::Trigger,
        "websites");
  add("local.app.opened", "App opened", NodeKind::Trigger, "local");
  add("local.machine.use", "Machine use", NodeKind::Trigger, "local");
  // This restriction has no setting that lifts it, so the watcher gives its sensitive note
  // whatever its config says. The app in the config only changes the wording and the key.
  add("local.connections.new", "New connection", NodeKind::Trigger, "local").restricted = {
      registry::Restriction{registry::RestrictedMark::Connections, {}, {}}};
  // Two restrictions on one type. The clipboard one is lifted when mode is "own", so that value
  // gives no note and "all" gives the clipboard note. The second mark has no condition, yet
  // neither case expects a note from it: it must not turn into a sentence of its own.
  auto& guarded = add("demo.trigger.inbox", "Inbox", NodeKind::Trigger, "local");
  guarded.restricted = {
      registry::Restriction{registry::RestrictedMark::Clipboard, std::pair{"mode", "own"}, {}},
      registry::Restriction{registry::RestrictedMark::OthersMessages, {}, {}}};
  add("demo.action.thing", "Do a thing", NodeKind::Action, "local");
  // The category is one the palette does not have, which leaves neither a provider name nor a
  // category name to show. The fallback then ends at the bare id, "nowhere".
  add("demo.action.orphan", "Orphan step", NodeKind::Action, "nowhere", "nowhere");
  add("logic.decide", "Decide", NodeKind::Logic, "logic");
  return r;
}

// Built on the first call and kept until the program ends, so pointers from find_type stay valid
// in every test. It is const because the tests share it; a test that needs another type should add
// it in test_registry.
const registry::Registry& catalog() {
  static const registry::Registry r = test_registry();
  return r;
}

// One step as a test writes it, in the order type, config, account, so that trailing parts can be
// left out. The config starts as an empty object, since a default-made Json would be null rather
// than an object without settings. An unset account means the node has no account of its own.
struct StepDef {
  std::string type_id;
  Json config = Json::object();
  std::optional<std::string> account;
};

// Makes a workflow whose nodes follow the order of the steps and are named n1, n2 and so on. Tests
// that add wires rely on those ids. No edges are made here, so steps are unconnected unless a test
// joins them.
store::Workflow pipeline(const std::vector<StepDef>& steps) {
  store::Workflow w;
  w.id = "w1";
  int n = 0;
  for (const auto& step : steps) {
    store::Node node;
    node.id = "n" + std::to_string(++n);
    node.type_id = step.type_id;
    const auto* type = registry::find_type(catalog(), step.type_id);
    // The kind comes from the catalog, as the notes look at a node's kind too. A type the catalog
    // does not know is made an Action, a kind that is looked at, so the case for unknown types
    // shows that the failed type lookup alone drops the step.
    node.kind = type ? type->kind : NodeKind::Action;
    node.config = step.config;
    node.account_ref = step.account;
    w.nodes.push_back(std::move(node));
  }
  return w;
}

// Fixed answers for what the notes ask about. Ids used in the tests but not listed here, such as
// acc-9, acc-3 and zz, stand for deleted or unknown ones and must lead to the general wording. The
// cloud provider is left at its default, Anthropic.
NoteLookups lookups() {
  NoteLookups l;
  l.account_label = [](const std::string& id) -> std::optional<std::string> {
    if (id == "acc-1") return "me@example.com";
    if (id == "acc-2") return "Work";
    return std::nullopt;
  };
  l.email_list = [](const std::string& id) -> std::optional<EmailListInfo> {
    if (id == "list-0") return EmailListInfo{"Nobody", 0};
    if (id == "list-1") return EmailListInfo{"Boss", 1};
    if (id == "list-3") return EmailListInfo{"Team", 3};
    return std::nullopt;
  };
  l.provider_name = [](std::string_view key) -> std::optional<std::string> {
    // Jira, Asana and ecr are left out so that their steps take the fallback to the category's
    // name. The transparent std::less<> lets find take the string_view directly, without making a
    // string first.
    static const std::map<std::string, std::string, std::less<>> names = {
        {"google", "Google"}, {"slack", "Slack"}, {"microsoft", "Microsoft"}, {"aws", "AWS"},
        {"dockerhub", "Docker Hub"}};
    auto it = names.find(key);
    if (it == names.end()) return std::nullopt;
    return it->second;
  };
  return l;
}

// The usual way into the code under test. With the default arguments nothing has been accepted, so
// each note comes back as new. The workflow is a temporary that ends with the return statement;
// that works because a PermissionNote owns its strings.
std::vector<PermissionNote> notes_of(const std::vector<StepDef>& steps,
                                     const NoteLookups& l = lookups(),
                                     const store::AcceptedKeys& accepted = {}) {
  return step_data_access_notes(catalog(), pipeline(steps), l, accepted);
}

// The part of a note that most comparisons are about. Code and is_new are left out, so a case need
// not spell them out; tests that care about those two read them from the PermissionNote itself.
// Equality includes the order of the keys.
struct Expected {
  PermissionClass permission_class;
  std::string text;
  std::vector<std::string> keys;
  friend bool operator==(const Expected&, const Expected&) = default;
};

// gtest finds this by argument-dependent lookup and uses it for failure messages, so it must stay
// in the same namespace as Expected. Without it a mismatch would be printed as raw bytes.
void PrintTo(const Expected& e, std::ostream* os) {
  *os << store::permission_class_name(e.permission_class) << " \"" << e.text << "\" [";
  for (const auto& k : e.keys) *os << k << " ";
  *os << "]";
}

// The notes other than the account uses, which a few tests look at on their own.
std::vector<Expected> without_accounts(const std::vector<PermissionNote>& notes) {
  std::vector<Expected> out;
  for (const auto& n : notes) {
    // The first key is enough to tell an account note, whose keys start with "svc:". The check for
    // empty keys must come before front(), which is undefined on an empty vector; a note without
    // keys is kept, so it shows up as a mismatch.
    if (!n.keys.empty() && n.keys.front().starts_with("svc:")) continue;
    out.push_back({n.permission_class, n.text, n.keys});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// One step each

struct StepCase {
  // Printed when the case fails, because the test's own name holds just a number.
  const char* what;
  StepDef step;
  std::vector<Expected> notes;  // account uses left out
};

class OneStep : public testing::TestWithParam<StepCase> {};

// Compares whole vectors, so an extra note, a lost one or another order fails just as a wrong word
// does. The config goes in as a user could have typed it, with stray spaces and capitals, which
// shows what is trimmed and lowered: " Slack " is shown as "Slack" and keyed as connections:slack.
TEST_P(OneStep, GivesItsNotes) {
  const auto& c = GetParam();
  EXPECT_EQ(without_accounts(notes_of({c.step})), c.notes) << c.what;
}

const auto kOnline = PermissionClass::Online;
const auto kLocalRead = PermissionClass::LocalRead;
const auto kLocalWrite = PermissionClass::LocalWrite;
const auto kSensitive = PermissionClass::Sensitive;
const auto kSendsOut = PermissionClass::SendsOut;

// The mixed capitals matter. The resource group must be found although its label is in upper case,
// and the text keeps "Web" as written, while the key is the whole id in lower case. The same app
// spelled another way thus keeps its key.
const std::string kAppId =
    "/subscriptions/s/RESOURCEGROUPS/rg1/providers/Microsoft.App/containerApps/Web";
// The slash at the end checks that the name is taken from the last part that is not empty, giving
// "VM vm1". The key keeps the id as it was given, slash included, so it ends in "vm1//ws1" once
// the workspace's short name is added.
const std::string kVmId =
    "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm1/";

// A model's prefix picks the provider only if it is a known one, so mistral:large falls back to
// the settings. Texts prefer readable names while keys hold ids: project Acme is shown,
// gcloud.alerts:acme is kept. Empty parts can stay in a key, as in gcloud.logs:p//. For Docker
// Hub, docker.io/nginx:1.25 loses its host and tag and gains library/. Tests are called case0,
// case1 and so on, since gtest allows no spaces in names; a case added in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(
    Notes, OneStep,
    testing::Values(
        // Cloud AI
        StepCase{"model names its provider",
                 {"ai.cloud", Json{{"model", "openrouter:meta/llama-3"}}, "acc-1"},
                 {{kSendsOut,
                   "Sends text to OpenRouter. Talvick shows you the exact text before every send.",
                   {"cloud:openrouter"}}}},
        StepCase{"model without a provider takes the settings' one",
                 {"ai.cloud", Json{{"model", "claude-sonnet"}}},
                 {{kSendsOut,
                   "Sends text to Anthropic (Claude). Talvick shows you the exact text before "
                   "every send.",
                   {"cloud:anthropic"}}}},
        StepCase{"unknown provider before the colon",
                 {"ai.cloud", Json{{"model", "mistral:large"}}},
                 {{kSendsOut,
                   "Sends text to Anthropic (Claude). Talvick shows you the exact text before "
                   "every send.",
                   {"cloud:anthropic"}}}},
        StepCase{"local model",
                 {"ai.summarize"},
                 {{kLocalRead, "Sends text to the local model (stays on this computer)",
                   {"ai:local"}}}},
        // Restricted data
        StepCase{"clipboard watcher",
                 {"local.clipboard.changed"},
                 {{kSensitive,
                   "Reads everything you copy (concealed copies, such as passwords, are skipped)",
                   {"clipboard:read"}}}},
        StepCase{"connections watcher",
                 {"local.connections.new", Json{{"app", " Slack "}}},
                 {{kSensitive,
                   "Watches which countries and network owners Slack talks to (stays on this "
                   "computer)",
                   {"connections:slack"}}}},
        StepCase{"restriction lifted by its setting", {"demo.trigger.inbox", Json{{"mode", "own"}}}, {}},
        StepCase{"restriction kept for another value",
                 {"demo.trigger.inbox", Json{{"mode", "all"}}},
                 {{kSensitive,
                   "Reads everything you copy (concealed copies, such as passwords, are skipped)",
                   {"clipboard:read"}}}},
        // This computer
        StepCase{"schedule", {"local.schedule.every"}, {}},
        StepCase{"read file", {"local.file.read"}, {{kLocalRead, "Reads text files", {"file.read"}}}},
        StepCase{"folder watch without a folder",
                 {"local.folder.watch", Json{{"folder", "  "}}},
                 {{kLocalRead, "Watches a folder for files", {"folder.watch:"}}}},
        StepCase{"folder watch",
                 {"local.folder.watch", Json{{"folder", "/srv/in "}}},
                 {{kLocalRead, "Watches /srv/in for files", {"folder.watch:/srv/in"}}}},
        StepCase{"write file",
                 {"local.file.write", Json{{"folder", "/srv/out"}}},
                 {{kLocalWrite, "Writes new text files in /srv/out", {"file.write:/srv/out"}}}},
        StepCase{"move file",
                 {"local.file.move", Json{{"folder", "/srv/done"}}},
                 {{kLocalWrite, "Moves or renames files into /srv/done", {"file.move:/srv/done"}}}},
        StepCase{"shared feed window",
                 {"local.notify.feed", Json{{"feed", "f1"}}},
                 {{kLocalWrite, "Shows what it finds in a feed window other steps can share",
                   {"feed.window"}}}},
        StepCase{"own feed window",
                 {"local.notify.feed", Json{{"feed", " "}}},
                 {{kLocalWrite, "Shows what it finds in a window of its own", {"feed.window"}}}},
        StepCase{"speak", {"local.notify.speak"}, {{kLocalWrite, "Reads messages aloud", {"speak"}}}},
        StepCase{"sound", {"local.notify.sound"}, {{kLocalWrite, "Plays sounds", {"sound"}}}},
        StepCase{"set clipboard",
                 {"local.clipboard.set"},
                 {{kLocalWrite, "Changes the clipboard", {"clipboard:set"}}}},
        StepCase{"notification",
                 {"local.notify.desktop"},
                 {{kLocalWrite, "Shows notifications", {"notify"}}}},
        StepCase{"high CPU of one app",
                 {"local.cpu.high", Json{{"app", "Firefox"}}},
                 {{kLocalRead, "Watches how Firefox is doing (from the This computer tab)",
                   {"machine:firefox"}}}},
        StepCase{"app opened without an app",
                 {"local.app.opened", Json{{"app", ""}}},
                 {{kLocalRead, "Watches how this computer is doing (from the This computer tab)",
                   {"machine:this computer"}}}},
        StepCase{"free memory belongs to no app",
                 {"local.machine.use", Json{{"app", "Code"}, {"metric", "memory_free"}}},
                 {{kLocalRead, "Watches how this computer is doing (from the This computer tab)",
                   {"machine:this computer"}}}},
        StepCase{"a type without a sentence of its own",
                 {"demo.action.thing"},
                 {{kLocalWrite, "Do a thing", {"type:demo.action.thing"}}}},
        StepCase{"logic gives nothing", {"logic.decide"}, {}},
        StepCase{"unknown type is skipped", {"nobody.action.here"}, {}},
        // Web, MCP
        StepCase{"web address with a template in its path",
                 {"web.http.request", Json{{"url", "https://API.example.com/v1/{{id}}"}}},
                 {{kOnline, "Contacts api.example.com", {"web:api.example.com"}}}},
        StepCase{"web address from earlier steps",
                 {"web.page.changed", Json{{"url", "{{link}}"}}},
                 {{kOnline, "Contacts an address from earlier steps",
                   {"web:an address from earlier steps"}}}},
        StepCase{"web text that is no address",
                 {"web.feed.new_item", Json{{"url", "example.org/feed"}}},
                 {{kOnline, "Contacts example.org/feed", {"web:example.org/feed"}}}},
        StepCase{"MCP tool",
                 {"mcp.tool", Json{{"server", "s1"}, {"serverName", "Files"}, {"tool", "read"}}},
                 {{kOnline, "Uses the tool read of the MCP server Files", {"mcp:s1:read"}}}},
        // Google Cloud
        StepCase{"cloud alerts",
                 {"gcloud.trigger.alert", Json{{"project", "acme"}, {"projectName", "Acme"}}},
                 {{kOnline, "Reads cloud alerts in project Acme", {"gcloud.alerts:acme"}}}},
        StepCase{"cloud health of every Cloud Run service",
                 {"gcloud.trigger.health",
                  Json{{"project", "p1"}, {"service", "run"}, {"resource", "*"}}},
                 {{kOnline, "Reads cloud resource health: all Cloud Run services in project p1",
                   {"gcloud.health:p1/run/*"}}}},
        StepCase{"cloud logs of a named cluster",
                 {"gcloud.trigger.log_errors",
                  Json{{"project", "p1"},
                       {"projectName", "Prod"},
                       {"service", "gke"},
                       {"resource", "eu/c1"},
                       {"resourceName", "main"}}},
                 {{kOnline, "Reads cloud logs: GKE cluster main in project Prod",
                   {"gcloud.logs:p1/gke/eu/c1"}}}},
        StepCase{"cloud logs of everything",
                 {"gcloud.action.read_logs", Json{{"project", "p"}}},
                 {{kOnline, "Reads cloud logs: everything in project p", {"gcloud.logs:p//"}}}},
        // Azure
        StepCase{"azure alerts",
                 {"azure.trigger.alert",
                  Json{{"subscription", "tenant/sub1"}, {"resourceGroup", "*"}}},
                 {{kOnline, "Reads cloud alerts in subscription sub1", {"azure.alerts:sub1/*"}}}},
        StepCase{"azure health of all apps in a group",
                 {"azure.trigger.health",
                  Json{{"subscription", "t/s"},
                       {"subscriptionName", "Prod"},
                       {"resourceGroup", "rg"},
                       {"service", "web"},
                       {"resource", ""}}},
                 {{kOnline, "Reads cloud resource health: all apps in group rg in subscription Prod",
                   {"azure.health:s/rg/web/"}}}},
        StepCase{"azure logs of one VM",
                 {"azure.trigger.log_errors",
                  Json{{"subscription", "s"},
                       {"service", "vm"},
                       {"resource", kVmId},
                       {"workspace", "/subscriptions/s/workspaces/ws1/"}}},
                 {{kOnline, "Reads cloud logs: VM vm1 in subscription s",
                   {"azure.logs:s//vm/" + kVmId + "/ws1"}}}},
        StepCase{"azure logs of everything in a group",
                 {"azure.trigger.new_error_kind",
                  Json{{"subscription", "s"},
                       {"service", "everything"},
                       {"resourceGroup", "rg"},
                       {"resourceGroupName", "Prod RG"},
                       {"workspace", "ws"}}},
                 {{kOnline, "Reads cloud logs: everything in group Prod RG in subscription s",
                   {"azure.logs:s/rg/everything//ws"}}}},
        // AWS
        StepCase{"aws alarms",
                 {"aws.trigger.alarm", Json{{"region", "eu-west-1"}}},
                 {{kOnline, "Reads cloud alerts (CloudWatch alarms) in eu-west-1",
                   {"aws.alarms:eu-west-1"}}}},
        StepCase{"aws health of a named instance",
                 {"aws.trigger.health",
                  Json{{"region", "us-east-1"},
                       {"service", "ec2"},
                       {"resource", "i-1"},
                       {"resourceName", "web"}}},
                 {{kOnline, "Reads cloud resource health: instance web in us-east-1",
                   {"aws.health:us-east-1/ec2/i-1"}}}},
        StepCase{"aws logs of a log group",
                 {"aws.trigger.log_errors",
                  Json{{"region", "r"}, {"logGroup", "/aws/lambda/f"}}},
                 {{kOnline, "Reads cloud logs: log group /aws/lambda/f in r",
                   {"aws.logs:r//aws/lambda/f"}}}},
        StepCase{"aws logs of all functions",
                 {"aws.trigger.new_error_kind",
                  Json{{"region", "r"}, {"service", "lambda"}, {"resource", "*"}}},
                 {{kOnline, "Reads cloud logs: all functions in r", {"aws.logs:r/"}}}},
        // Registries
        StepCase{"docker hub image reference",
                 {"dockerhub.trigger.new_image", Json{{"repository", "docker.io/nginx:1.25"}}},
                 {{kOnline, "Reads container registry: library/nginx on Docker Hub",
                   {"registry:dockerhub:library/nginx"}}}},
        StepCase{"docker hub web page",
                 {"dockerhub.trigger.tag_moved",
                  Json{{"repository", "https://hub.docker.com/r/acme/api/tags"}}},
                 {{kOnline, "Reads container registry: acme/api on Docker Hub",
                   {"registry:dockerhub:acme/api"}}}},
        StepCase{"docker hub text that reads as nothing",
                 {"dockerhub.trigger.new_image", Json{{"repository", "Acme/API"}}},
                 {{kOnline, "Reads container registry:  on Docker Hub", {"registry:dockerhub:"}}}},
        StepCase{"github package page",
                 {"ghcr.trigger.tag_moved",
                  Json{{"package",
                        "https://github.com/orgs/Acme/packages/container/package/api%2Fweb"}}},
                 {{kOnline, "Reads container registry: acme/api/web on GitHub Container Registry",
                   {"registry:ghcr:acme/api/web"}}}},
        StepCase{"github package page typed without https, with a query and a fragment",
                 {"ghcr.trigger.tag_moved",
                  Json{{"package",
                        "github.com/users/Me/packages/container/package/app?tab=versions#top"}}},
                 {{kOnline, "Reads container registry: me/app on GitHub Container Registry",
                   {"registry:ghcr:me/app"}}}},
        StepCase{"github image reference",
                 {"ghcr.trigger.new_image", Json{{"package", "ghcr.io/Acme/API:1.0"}}},
                 {{kOnline, "Reads container registry: acme/api on GitHub Container Registry",
                   {"registry:ghcr:acme/api"}}}},
        StepCase{"oci registry with a port",
                 {"oci.trigger.new_image",
                  Json{{"registry", "Registry.Example.com:5000/some/path"},
                       {"repository", " team/app "}}},
                 {{kOnline, "Reads container registry: registry.example.com:5000/team/app on OCI "
                            "registry",
                   {"registry:oci:registry.example.com:5000/team/app"}}}},
        StepCase{"oci registry over plain http elsewhere",
                 {"oci.trigger.tag_moved",
                  Json{{"registry", "http://192.168.1.10"}, {"repository", "app"}}},
                 {{kOnline, "Reads container registry:  on OCI registry", {"registry:oci:"}}}},
        StepCase{"oci registry on this computer",
                 {"oci.trigger.tag_moved",
                  Json{{"registry", "http://LOCALHOST:80"}, {"repository", "app"}}},
                 {{kOnline, "Reads container registry: localhost/app on OCI registry",
                   {"registry:oci:localhost/app"}}}},
        StepCase{"ecr",
                 {"ecr.trigger.new_image", Json{{"repository", "api"}, {"region", "eu-west-1"}}},
                 {{kOnline, "Reads container registry: api (eu-west-1) on Amazon ECR",
                   {"registry:ecr:api (eu-west-1)"}}}},
        StepCase{"acr",
                 {"acr.trigger.new_image",
                  Json{{"registry",
                        "/subscriptions/s/resourceGroups/rg/providers/"
                        "Microsoft.ContainerRegistry/registries/MyReg1/"},
                       {"repository", "web"}}},
                 {{kOnline,
                   "Reads container registry: myreg1.azurecr.io/web on Azure Container Registry",
                   {"registry:acr:myreg1.azurecr.io/web"}}}},
        StepCase{"artifact registry",
                 {"gar.trigger.tag_moved",
                  Json{{"project", "my-proj"},
                       {"region", "europe-west1"},
                       {"repository", "web"},
                       {"image", "api"}}},
                 {{kOnline,
                   "Reads container registry: europe-west1-docker.pkg.dev/my-proj/web/api on "
                   "Artifact Registry",
                   {"registry:gar:europe-west1-docker.pkg.dev/my-proj/web/api"}}}},
        // Deployments
        StepCase{"cloud run",
                 {"cloudrun.trigger.deployed",
                  Json{{"project", "acme-prod"},
                       {"projectName", "Production"},
                       {"resource", "europe-west1/checkout"}}},
                 {{kOnline,
                   "Reads deployments: Cloud Run service checkout (europe-west1, project "
                   "Production)",
                   {"deploys:cloudrun:acme-prod/europe-west1/checkout"}}}},
        StepCase{"ecs",
                 {"ecs.trigger.deployed", Json{{"region", "eu-west-1"}, {"resource", "main/api"}}},
                 {{kOnline, "Reads deployments: Amazon ECS service api (cluster main, eu-west-1)",
                   {"deploys:ecs:eu-west-1/main/api"}}}},
        StepCase{"container apps",
                 {"aca.trigger.deployed", Json{{"resource", kAppId}, {"subscriptionName", "Prod"}}},
                 {{kOnline, "Reads deployments: Container Apps service Web (group rg1, Prod)",
                   {"deploys:aca:/subscriptions/s/resourcegroups/rg1/providers/microsoft.app/"
                    "containerapps/web"}}}},
        StepCase{"deployment without a place",
                 {"ecs.trigger.deployed", Json{{"resource", "api"}}},
                 {{kOnline, "Reads deployments: Amazon ECS service api", {"deploys:ecs:/api"}}}}),
    [](const testing::TestParamInfo<StepCase>& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------------------------
// Several steps

TEST(StepNotes, EmailListsByIdAndSize) {
  // The list field counts only together with sendTo set to exactly "list", so the two are always
  // given as a pair here.
  auto send = [](const char* list) {
    return StepDef{"gmail.action.send", Json{{"sendTo", "list"}, {"list", list}}, "acc-1"};
  };
  // Keeps just the email list notes. Each send step also gives a note about its Google account,
  // which would otherwise have to be repeated in both comparisons.
  auto lists = [](const std::vector<PermissionNote>& notes) {
    std::vector<Expected> out;
    for (const auto& n : without_accounts(notes))
      if (n.keys.front().starts_with("emaillist:")) out.push_back(n);
    return out;
  };
  // Two steps that send to the same list give one note with one key, not a note per step.
  EXPECT_EQ(lists(notes_of({send("list-3"), send("list-3")})),
            (std::vector<Expected>{{kOnline, "Sends email to the list “Team” (3 people)",
                                    {"emaillist:list-3"}}}));
  // The order is that of the text's bytes, not of the steps: "an email list" comes before "the
  // list", then Boss before Nobody. The unknown id zz gets the general wording but stays in the
  // key, so accepting it does not cover another list. A size of 1 says "person"; 0 and 3 say
  // "people".
  EXPECT_EQ(lists(notes_of({send("list-1"), send("list-0"), send("zz")})),
            (std::vector<Expected>{
                {kOnline, "Sends email to an email list", {"emaillist:zz"}},
                {kOnline, "Sends email to the list “Boss” (1 person)", {"emaillist:list-1"}},
                {kOnline, "Sends email to the list “Nobody” (0 people)", {"emaillist:list-0"}}}));
  // Only "list" sends to a list; the step still uses its account.
  auto to_person = notes_of({{"outlook.action.send", Json{{"sendTo", "List"}, {"list", "list-3"}}}});
  // With sendTo written "List" the list-3 field is ignored, which leaves the account note alone.
  // The assert stops the test before the index below could run past the end.
  ASSERT_EQ(to_person.size(), 1u);
  EXPECT_EQ(to_person[0].text, "Uses your Microsoft account: Send email (Outlook)");
  auto with_account = notes_of({send("list-1")});
  ASSERT_EQ(with_account.size(), 2u);
  // Both notes are of the Online class, so the text decides: "Sends" sorts before "Uses", which
  // puts the account note second.
  EXPECT_EQ(with_account[1].text, "Uses your Google account (me@example.com): Send email (asks you first)");
}

TEST(StepNotes, AccountUsesGroupByProviderAndAccount) {
  // Seven steps make four notes. The three steps on acc-1 share one, and acc-2 has its own
  // although the provider is the same. Slack's acc-9 has no label, and the Asana step has no
  // account at all.
  auto notes = notes_of({
      {"gmail.trigger.new_email", Json::object(), "acc-1"},
      {"gmail.action.send", Json::object(), "acc-1"},
      {"gmail.action.send", Json{{"confirm", false}}, "acc-1"},
      {"slack.action.post", Json::object(), "acc-9"},
      {"slack.action.post", Json{{"confirm", true}}, "acc-9"},
      {"gmail.action.send", Json::object(), "acc-2"},
      {"asana.action.create", Json::object()},
  });
  std::vector<Expected> want = {
      {kOnline, "Uses your Asana account: Create task", {"svc:asana.action.create:"}},
      {kOnline, "Uses your Google account (Work): Send email (asks you first)",
       {"svc:gmail.action.send:acc-2"}},
      {kOnline,
       "Uses your Google account (me@example.com): New email, Send email (asks you first), Send "
       "email (without asking)",
       {"svc:gmail.trigger.new_email:acc-1", "svc:gmail.action.send:acc-1"}},
      {kOnline, "Uses your Slack account: Post message (without asking), Post message (asks you first)",
       {"svc:slack.action.post:acc-9"}},
  };
  std::vector<Expected> got;
  for (const auto& n : notes) got.push_back({n.permission_class, n.text, n.keys});
  EXPECT_EQ(got, want);
}

TEST(StepNotes, SameStepTwiceInARowIsListedOnce) {
  // Both steps give the same words and the same key, so each is listed once. In the test above the
  // two sends on acc-1 stay apart only because their confirm settings give different words.
  auto notes = notes_of({{"gmail.action.send", Json::object(), "acc-1"},
                         {"gmail.action.send", Json::object(), "acc-1"}});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "Uses your Google account (me@example.com): Send email (asks you first)");
  EXPECT_EQ(notes[0].keys, std::vector<std::string>{"svc:gmail.action.send:acc-1"});
}

TEST(StepNotes, ProviderNameFallsBackToTheCategory) {
  NoteLookups no_table = lookups();
  // Assigning nullptr empties the std::function. Calling an empty one throws
  // std::bad_function_call, so the notes have to test it first and treat it like a key the table
  // lacks.
  no_table.provider_name = nullptr;
  auto notes = notes_of({{"gmail.action.send", Json::object(), "acc-1"},
                         {"jira.action.comment", Json::object()},
                         {"demo.action.orphan", Json::object()}},
                        no_table);
  // Sorted by text, the notes happen to keep the order of the steps: Google, Jira, then "nowhere",
  // whose small letter sorts after the capitals.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].text, "Uses your Google account (me@example.com): Send email (asks you first)");
  EXPECT_EQ(notes[1].text, "Uses your Jira account: Comment");
  // A category the palette does not have: its id stands in.
  EXPECT_EQ(notes[2].text, "Uses your nowhere account: Orphan step");
}

TEST(StepNotes, CloudRegistryAndDeployStepsAlsoUseTheirAccount) {
  // Each of these steps can give two notes, one for the place it reads and one for the account it
  // uses. The ecr step has no region and the oci step no repository, to show what half-filled
  // settings look like.
  auto notes = notes_of({{"gcloud.trigger.alert", Json{{"project", "p"}}, "acc-1"},
                         {"ecr.trigger.new_image", Json{{"repository", "api"}}, "acc-2"},
                         {"dockerhub.trigger.new_image", Json{{"repository", "nginx"}}},
                         {"dockerhub.trigger.tag_moved", Json{{"repository", "nginx"}}, "acc-3"},
                         {"oci.trigger.new_image", Json{{"registry", "r.example"}}}});
  std::vector<std::string> texts;
  for (const auto& n : notes) texts.push_back(n.text);
  // Seven notes come from five steps. The two Docker Hub steps watch the same repository and share
  // that note; they also share the account note, as one has no account and the other an unknown
  // one, so neither has a label to show. The ecr provider has no display name, so its account is
  // called by the category, "Containers". Unset parts leave "api ()" and "r.example/".
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Reads cloud alerts in project p",
                       "Reads container registry: api () on Amazon ECR",
                       "Reads container registry: library/nginx on Docker Hub",
                       "Reads container registry: r.example/ on OCI registry",
                       "Uses your Containers account (Work): Image watch",
                       "Uses your Docker Hub account: Image watch",
                       "Uses your Google account (me@example.com): Cloud watch",
                   }));
}

TEST(StepNotes, CloudModelStepGivesNoAccountNote) {
  // The provider is read from the model, before the colon. The step also names acc-1, but its type
  // has no provider, so the account adds no note.
  auto notes = notes_of({{"ai.cloud", Json{{"model", "openai:gpt"}}, "acc-1"}});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text,
            "Sends text to OpenAI. Talvick shows you the exact text before every send.");
  NoteLookups gemini = lookups();
  // Changes the settings' provider from the default, and the model "big" has no prefix, so the key
  // can only come from the settings.
  gemini.cloud_provider = ai::CloudProvider::Gemini;
  notes = notes_of({{"ai.cloud", Json{{"model", "big"}}}}, gemini);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].keys, std::vector<std::string>{"cloud:gemini"});
}

TEST(StepNotes, CustomStepsShareANoteAndCollectTheirCode) {
  // Makes a custom step from the three settings the tests vary. The name shows in the text,
  // readFiles changes what the sentence promises, and the source is what the user gets to read.
  auto custom = [](const char* name, const char* source, bool read) {
    return StepDef{"custom.script",
                    Json{{"name", name}, {"source", source}, {"readFiles", read}}};
  };
  // An empty name and a blank one both become "Custom step". The first two steps thus have the
  // same sentence and fall into one note, while the third differs in name and in file access.
  auto notes = notes_of({custom("", "a()", false), custom(" ", "b()", false),
                         custom("Tidy", "c()", true)});
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].permission_class, PermissionClass::Code);
  EXPECT_EQ(notes[0].text,
            "Runs your code “Custom step” in Talvick's sandbox: it only computes, with no network "
            "and no files");
  // The shared note has a key for each source, so changing one of the two scripts makes the note
  // new again. Its code lists the sources in step order, for the user to read both before
  // accepting.
  EXPECT_EQ(notes[0].keys.size(), 2u);
  EXPECT_EQ(notes[0].code, (std::vector<std::string>{"a()", "b()"}));
  EXPECT_EQ(notes[1].text,
            "Runs your code “Tidy” in Talvick's sandbox. It can read the file the step before "
            "passes on; no network, no other files");
  // The expected hash is worked out from source and readFiles alone, without the step's name
  // "Tidy". The key must therefore not depend on the name: renaming a step does not ask the user
  // again, but letting it read files does.
  EXPECT_EQ(notes[1].keys,
            std::vector<std::string>{"custom:" + store::custom_code_hash(Json{
                                                     {"source", "c()"}, {"readFiles", true}})});
  EXPECT_EQ(notes[1].code, std::vector<std::string>{"c()"});
  // Only custom steps carry code.
  for (const auto& n : notes_of({{"local.file.read"}})) EXPECT_TRUE(n.code.empty());
}

TEST(StepNotes, ChangedCodeIsNewAgain) {
  std::vector<StepDef> before = {{"custom.script", Json{{"name", "X"}, {"source", "one()"}}},
                                  {"local.file.read"}};
  store::AcceptedKeys accepted;
  // Accepts the first run by collecting the keys of each note, not the texts. The second run over
  // the same steps must then find nothing new.
  for (const auto& n : notes_of(before)) accepted.insert(n.keys.begin(), n.keys.end());
  for (const auto& n : notes_of(before, lookups(), accepted)) EXPECT_FALSE(n.is_new) << n.text;

  auto after = before;
  // Only the source changes; the name stays "X", so the sentence is the same as before. The note
  // must be new all the same, because its key comes from the code.
  after[0].config["source"] = "two()";
  auto notes = notes_of(after, lookups(), accepted);
  ASSERT_EQ(notes.size(), 2u);
  // Index 0 is the custom step, since the Code class sorts before LocalRead.
  EXPECT_TRUE(notes[0].is_new);   // the custom step's key changed
  EXPECT_FALSE(notes[1].is_new);  // reading files was accepted already
  // With nothing accepted, everything is new.
  for (const auto& n : notes_of(after)) EXPECT_TRUE(n.is_new);
}

TEST(StepNotes, OrderedByClassThenText) {
  // The steps are given in nearly the reverse of the expected order, so notes left in step order
  // would fail. The ai.cloud step has no model and takes the settings' provider.
  auto notes = notes_of({
      {"local.file.read"},
      {"local.notify.sound"},
      {"local.notify.desktop"},
      {"custom.script", Json{{"source", "x"}}},
      {"web.http.request", Json{{"url", "https://b.example"}}},
      {"web.http.request", Json{{"url", "https://a.example"}}},
      {"local.clipboard.changed"},
      {"ai.cloud"},
  });
  std::vector<std::pair<PermissionClass, std::string>> got;
  for (const auto& n : notes) got.emplace_back(n.permission_class, n.text);
  // Eight steps must give eight notes, and the indexes below depend on it. They walk through the
  // classes in order: SendsOut, Sensitive, Online, Code, LocalWrite, LocalRead. Where a class has
  // two notes the texts are compared, to show the second sort key at work.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].first, PermissionClass::SendsOut);
  EXPECT_EQ(got[1].first, PermissionClass::Sensitive);
  EXPECT_EQ(got[2].second, "Contacts a.example");
  EXPECT_EQ(got[3].second, "Contacts b.example");
  EXPECT_EQ(got[4].first, PermissionClass::Code);
  EXPECT_EQ(got[5].second, "Plays sounds");
  EXPECT_EQ(got[6].second, "Shows notifications");
  EXPECT_EQ(got[7].second, "Reads text files");
}

TEST(StepNotes, FoldersInTheHomeFolderAreShownShort) {
  auto home = core::home_dir();
  // The expected path is built from the real home folder, so without one there is nothing to
  // compare. GTEST_SKIP leaves the test at once, before home is read below.
  if (!home || home->empty()) GTEST_SKIP() << "HOME is not set";
  const std::string folder = home->string() + "/Inbox";
  auto notes = without_accounts(notes_of({{"local.folder.watch", Json{{"folder", folder}}}}));
  // Only the text is shortened. With a home of /home/u, the user reads "~/Inbox" and the key is
  // folder.watch:/home/u/Inbox, so what was accepted stays tied to the full path.
  EXPECT_EQ(notes, (std::vector<Expected>{
                       {kLocalRead, "Watches ~/Inbox for files", {"folder.watch:" + folder}}}));
}

TEST(StepNotes, OnlyStepKindsAreLookedAt) {
  auto w = pipeline({{"local.file.read"}, {"local.notify.sound"}});
  // The kinds are overwritten after pipeline has set them from the catalog. The type ids stay
  // known ones that would otherwise give "Reads text files" and "Plays sounds", so the empty
  // result is due to the node's kind alone.
  w.nodes[0].kind = NodeKind::Note;
  w.nodes[1].kind = NodeKind::Approval;
  EXPECT_TRUE(step_data_access_notes(catalog(), w, lookups(), {}).empty());
}

TEST(StepNotes, AccountOfAnEarlierStepOfTheSameProvider) {
  // The send step has no account of its own; it uses the trigger's, wired before it.
  auto w = pipeline({{"gmail.trigger.new_email", Json::object(), "acc-1"},
                     {"gmail.action.send", Json::object()}});
  // Joins the trigger to the send step by the ids that pipeline gave them. Because of this wire
  // the test calls step_data_access_notes itself; notes_of builds its workflow without edges.
  w.edges.push_back({"e1", "n1", "out", "n2", "in"});
  auto notes = step_data_access_notes(catalog(), w, lookups(), {});
  ASSERT_EQ(notes.size(), 1u);
  // The send step's key ends in acc-1 although its node has no account, so what the user accepts
  // names the account that will really be used. Both steps then have the same provider and account
  // and share one note, with the keys in step order.
  EXPECT_EQ(notes[0].keys, (std::vector<std::string>{"svc:gmail.trigger.new_email:acc-1",
                                                     "svc:gmail.action.send:acc-1"}));
}

}  // namespace
}  // namespace talvick::pipelines::proposal
