/*
 * Checks the readiness rules against a small hand-made catalog, then against a real store. A table
 * pairs workflows, accounts and the Offline flag with the exact sentences and missing access
 * expected, and one test walks it. Workflows come from a chained builder that takes node kinds
 * from the same catalog the check is given. The Offline switch and the MCP slot are process-wide,
 * so the tests that change them put them back. The store-backed tests at the end write account
 * rows directly, read them through the pipelines state, and also make the store unreadable to see
 * what the check then says.
 */
#include "pipelines/service/readiness.h"

#include <gtest/gtest.h>

#include "ai/settings.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/scopes.h"
#include "pipelines/engine/startup.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/fake/notifications.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using registry::NodeType;
using store::NodeKind;
using Texts = std::vector<std::string>;

// The catalog below spells its Google scopes out in full while accounts use this helper, so the
// two match only as long as the prefix constant agrees with those spellings.
std::string google(std::string_view short_name) {
  return std::string(auth::kGoogleScopePrefix) + std::string(short_name);
}

// A small catalog with one type for every rule of the check.
registry::Registry test_registry() {
  std::vector<NodeType> t;
  auto schedule = registry::new_node_type("sched", "Schedule", NodeKind::Trigger);
  // Each value of at gives one shape of message, and a missing key passes. The cases expect the
  // title in front and a full stop only where no end mark stands: "bad" becomes "Schedule: At must
  // be a time such as 09:00.", while "loud" keeps its exclamation mark.
  schedule.check_fn = [](const Json& settings) -> Texts {
    const std::string at = settings.value("at", "");
    if (at == "bad") return {"At must be a time such as 09:00"};
    if (at == "loud") return {"Too loud!"};
    if (at == "empty") return {""};
    return {};
  };
  t.push_back(schedule);
  auto alone = registry::new_node_type("alone", "Alone trigger", NodeKind::Trigger);
  // Lets a pipeline of this one node pass. The Schedule type leaves the flag at its default, and a
  // lone Schedule node is told to connect to something.
  alone.stands_alone = true;
  t.push_back(alone);
  t.push_back(registry::new_node_type("act", "Do it", NodeKind::Action));
  // Notes and groups can be linked like steps but do not count as something to do, which the cases
  // prove with a trigger leading to nothing else.
  t.push_back(registry::new_node_type("note", "Note", NodeKind::Note));
  t.push_back(registry::new_node_type("group", "Group", NodeKind::Group));
  t.push_back(registry::new_node_type("pass", "Filter", NodeKind::Logic));
  // An Ai type that keeps sends_out at its default is local AI and falls under the Offline rule.
  // The cloud type below has the same kind and differs by that flag alone.
  t.push_back(registry::new_node_type("ollama", "Local model", NodeKind::Ai));
  auto cloud = registry::new_node_type("cloud", "Cloud model", NodeKind::Ai);
  cloud.sends_out = true;
  t.push_back(cloud);
  auto clip = registry::new_node_type("clip", "Clipboard changed", NodeKind::Trigger);
  clip.stands_alone = true;
  // Marks what this trigger gives as clipboard data. A case links it into the sending cloud type
  // and expects one sentence naming both titles.
  clip.restricted = {{registry::RestrictedMark::Clipboard, std::nullopt, std::nullopt}};
  t.push_back(clip);
  // Keep this id and the Jira one as they are. The task-link hints go by type id:
  // asana.action.set_status has no entry in this catalog and still gets its hint.
  auto push = registry::new_node_type("github.trigger.new_push", "New push", NodeKind::Trigger);
  push.stands_alone = true;
  t.push_back(push);
  t.push_back(registry::new_node_type("jira.action.comment", "Comment in Jira", NodeKind::Action));

  // Account and service nodes are not steps. They are linked into steps, and the cases follow
  // those links back to find which account a step uses.
  auto account = registry::new_node_type("google.account", "Google account", NodeKind::Account);
  account.provider = "google";
  t.push_back(account);
  auto service = registry::new_node_type("google.service", "Google service", NodeKind::Service);
  service.provider = "google";
  t.push_back(service);
  auto new_email = registry::new_node_type("gmail.trigger.new", "New email", NodeKind::Trigger);
  new_email.provider = "google";
  new_email.scopes = {"https://www.googleapis.com/auth/gmail.readonly"};
  // The label differs from the plain service name, so it ends up in the sentence as "a Google
  // account's Gmail inbox". The Instagram type further down is labelled with the service name
  // itself and gets just "an Instagram account".
  new_email.inputs = {{"in", "Gmail inbox", registry::DataKind::Account}};
  t.push_back(new_email);
  auto read_gmail = registry::new_node_type("gmail.trigger.read", "Read Gmail", NodeKind::Trigger);
  read_gmail.provider = "google";
  // The scope alone is not enough for this type: an account that granted it is still refused
  // unless it, or another account of the same address, was signed in with the user's own client.
  read_gmail.needs_own_client = true;
  read_gmail.scopes = {"https://www.googleapis.com/auth/gmail.readonly"};
  t.push_back(read_gmail);
  auto send = registry::new_node_type("gmail.action.send", "Send email", NodeKind::Action);
  send.provider = "google";
  send.scopes = {"https://www.googleapis.com/auth/gmail.send"};
  t.push_back(send);
  auto add_row = registry::new_node_type("sheets.action.add", "Add row", NodeKind::Action);
  add_row.provider = "google";
  add_row.scopes = {"https://www.googleapis.com/auth/spreadsheets"};
  // Adds a scope depending on the node's settings, on top of the fixed one. With drive set to true
  // a step needs two scopes, spreadsheets first and then drive.file; otherwise it needs
  // spreadsheets alone.
  add_row.scopes_fn = [](const Json& settings) -> Texts {
    if (settings.value("drive", false)) return {"https://www.googleapis.com/auth/drive.file"};
    return {};
  };
  t.push_back(add_row);
  auto dm =
      registry::new_node_type("instagram.trigger.dm", "New Instagram message", NodeKind::Trigger);
  dm.provider = "instagram";
  dm.scopes = {"instagram_business_basic"};
  dm.inputs = {{"in", "Instagram", registry::DataKind::Account}};
  t.push_back(dm);
  auto mention = registry::new_node_type("x.trigger.mention", "New mention", NodeKind::Trigger);
  mention.provider = "x";
  mention.scopes = {"tweet.read"};
  t.push_back(mention);
  auto bucket = registry::new_node_type("aws.trigger.bucket", "New object", NodeKind::Trigger);
  bucket.provider = "aws";
  bucket.scopes = {"aws:read"};
  t.push_back(bucket);
  // No provider: the category names the service.
  auto slack =
      registry::new_node_type("slack.trigger.message", "New Slack message", NodeKind::Trigger);
  slack.category = "slack";
  slack.scopes = {"bot:chat"};
  t.push_back(slack);
  auto odd = registry::new_node_type("odd.trigger", "Odd trigger", NodeKind::Trigger);
  odd.category = "odd";
  odd.scopes = {"odd:read"};
  t.push_back(odd);
  // The first entry with an id is the one found.
  t.push_back(registry::new_node_type("act", "Shadowed", NodeKind::Action));

  registry::Registry r;
  r.types = std::move(t);
  return r;
}

// Built on first use and kept for the rest of the run, so type pointers found in it, and the
// address handed to start_pipelines in the last test, stay valid.
const registry::Registry& catalog() {
  static const registry::Registry r = test_registry();
  return r;
}

// Builds a pipeline: nodes with their stored kind (the type's kind unless given), links.
struct Build {
  // Read at the end of a chain. The chain usually hangs on a temporary Build, so copy this out in
  // the same expression, as auto does; a reference to it would dangle.
  store::Workflow w;
  Build& node(std::string id, std::string type, Json config = Json::object(),
              std::optional<std::string> account = std::nullopt,
              std::optional<NodeKind> kind = std::nullopt) {
    store::Node n;
    n.id = std::move(id);
    n.type_id = std::move(type);
    const NodeType* t = registry::find_type(catalog(), n.type_id);
    // A kind given by the caller wins, then the type's own kind. A type the catalog does not know
    // falls back to Action, so a node such as mystery.action still counts as a step that runs.
    n.kind = kind ? *kind : t ? t->kind : NodeKind::Action;
    n.config = std::move(config);
    n.account_ref = std::move(account);
    w.nodes.push_back(std::move(n));
    return *this;
  }
  Build& link(std::string from, std::string to) {
    // The id comes from the number of links before this one, so the first is e0 and the second e1,
    // unique within the pipeline. The node ids are not checked, so a misspelt one gives a link to
    // nowhere.
    w.edges.push_back(
        {"e" + std::to_string(w.edges.size()), std::move(from), "out", std::move(to), "in"});
    return *this;
  }
};

// Accounts with this key count as sign-ins of one address. It must stay above kAnn, because
// globals in one file are initialised from top to bottom and kAnn copies it.
const std::string kKey = "google:0123456789abcdef";
// Has granted gmail.readonly and nothing else, so reading steps pass and sending or sheet steps
// lack scopes. The first of the two flags tells whether the user's own client was used; it is
// false here.
const AccountSummary kAnn{"g1", "ann@example.com", {google("gmail.readonly")}, kKey, false, false};

// Sets the process-wide Offline switch for one scope and restores the earlier value on leaving it,
// also when a failed assertion returns early. Since the switch is shared, two of these must not
// overlap on different threads.
class OfflineSwitch {
 public:
  // The member is initialised before the body runs, so it holds the value from before the change.
  explicit OfflineSwitch(bool on) : before_(ai::local_ai_offline()) {
    ai::set_local_ai_offline(on);
  }
  ~OfflineSwitch() { ai::set_local_ai_offline(before_); }

 private:
  bool before_;
};

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default, as missing has; anywhere else it would shift the values of the existing rows.
struct Case {
  std::string name;
  store::Workflow workflow;
  std::vector<AccountSummary> accounts;
  bool offline = false;
  // Compared as a whole list, so the order of the sentences and any repeats are part of what a row
  // promises.
  Texts problems;
  std::vector<MissingAccess> missing = {};
};

// Each row brings its own workflow and accounts, so rows do not depend on each other and new ones
// can go anywhere.
std::vector<Case> cases() {
  const std::string hint_jira =
      "Comment in Jira: paste the link of the issue to update in Issue, or turn on “Route by task "
      "links” for Jira on New push (GitHub).";
  const std::string hint_asana =
      "asana.action.set_status: paste the link of the task to move in Task, or turn on “Route by "
      "task links” for Asana on New push (GitHub).";
  const std::string ollama =
      "It needs Ollama, which is set to Offline: set Ollama back to Online on its node in This "
      "computer.";
  const std::string loop = "Do it leads back to itself. Pipelines can't loop.";
  std::vector<Case> c;

  c.push_back({"a pipeline without nodes",
               {},
               {},
               false,
               {"Add a trigger (such as Schedule) to start the pipeline."}});
  c.push_back({"a pipeline that may run",
               Build{}.node("t", "sched").node("a", "act").link("t", "a").w,
               {},
               false,
               {}});
  c.push_back({"a trigger that stands alone", Build{}.node("t", "alone").w, {}, false, {}});
  c.push_back({"a trigger followed by notes and groups only",
               Build{}
                   .node("t", "sched")
                   .node("n", "note")
                   .node("g", "group")
                   .link("t", "n")
                   .link("t", "g")
                   .w,
               {},
               false,
               {"Connect Schedule to something to do."}});
  c.push_back({"a trigger with nothing after it",
               Build{}.node("t", "sched").w,
               {},
               false,
               {"Connect Schedule to something to do."}});
  // For triggers the kind stored with the node decides, so the Trigger type does not help here.
  // The local-AI rule works the other way and goes by the type's kind.
  c.push_back({"a trigger type on a node stored with another kind counts as no trigger",
               Build{}.node("t", "sched", Json::object(), std::nullopt, NodeKind::Action).w,
               {},
               false,
               {"Add a trigger (such as Schedule) to start the pipeline."}});
  // Nodes t1 and t2 produce the same sentence and it is kept once, so four nodes give three
  // problems. Each trigger is linked to the step so that no "Connect Schedule" sentence joins
  // them.
  c.push_back(
      {"settings problems, each once, with their full stops",
       Build{}
           .node("t1", "sched", Json{{"at", "bad"}})
           .node("t2", "sched", Json{{"at", "bad"}})
           .node("t3", "sched", Json{{"at", "loud"}})
           .node("t4", "sched", Json{{"at", "empty"}})
           .node("a", "act")
           .link("t1", "a")
           .link("t2", "a")
           .link("t3", "a")
           .link("t4", "a")
           .w,
       {},
       false,
       {"Schedule: At must be a time such as 09:00.", "Schedule: Too loud!", "Schedule: ."}});
  // Node n has a setting its type would refuse, but it is stored as a note, and notes do not run.
  // The other trigger stands alone, which keeps the remaining rules quiet.
  c.push_back({"settings of nodes that do not run are not checked",
               Build{}
                   .node("t", "alone")
                   .node("n", "sched", Json{{"at", "bad"}}, std::nullopt, NodeKind::Note)
                   .w,
               {},
               false,
               {}});
  // For an unknown type no settings or account can be judged, so neither the bad value nor the
  // account g1, which is not in the empty list, adds a sentence. With no title to show, the loop
  // of m and x is told as "A node", because m comes first in node order.
  c.push_back({"an unknown type: that alone, and named A node in a loop",
               Build{}
                   .node("t", "sched")
                   .node("m", "mystery.action", Json{{"at", "bad"}}, "g1")
                   .node("x", "act")
                   .link("t", "m")
                   .link("m", "x")
                   .link("x", "m")
                   .w,
               {},
               false,
               {"Unknown node type mystery.action.",
                "A node leads back to itself. Pipelines can't loop."}});
  // The loop runs a, b, a, and the node named after is only reached through it. It still counts as
  // held up by the loop, and as the first such node in the list it gives the sentence its title,
  // Filter, instead of Do it.
  c.push_back({"a loop is told once, by the first node in node order, even one after it",
               Build{}
                   .node("after", "pass")
                   .node("t", "sched")
                   .node("a", "act")
                   .node("b", "act")
                   .link("t", "a")
                   .link("a", "b")
                   .link("b", "a")
                   .link("b", "after")
                   .w,
               {},
               false,
               {"Filter leads back to itself. Pipelines can't loop."}});
  c.push_back({"a step linked to itself",
               Build{}.node("t", "sched").node("a", "act").link("t", "a").link("a", "a").w,
               {},
               false,
               {loop}});
  // The trigger is itself part of the loop, so there is no node to start from. Schedule is named
  // because t stands before a in the list.
  c.push_back({"a loop that nothing leads into",
               Build{}.node("t", "sched").node("a", "act").link("t", "a").link("a", "t").w,
               {},
               false,
               {"Schedule leads back to itself. Pipelines can't loop."}});
  c.push_back({"restricted data into a sending step",
               Build{}.node("c", "clip").node("ai", "cloud").link("c", "ai").w,
               {},
               false,
               {"Cloud model can't get what you copy from Clipboard changed: copied text can hold "
                "passwords and private text."}});
  c.push_back({"two local-AI steps while it is set to Offline: told once",
               Build{}
                   .node("t", "sched")
                   .node("o1", "ollama")
                   .node("o2", "ollama")
                   .link("t", "o1")
                   .link("t", "o2")
                   .w,
               {},
               true,
               {ollama}});
  c.push_back({"a cloud AI step while the local AI is set to Offline",
               Build{}.node("t", "sched").node("c", "cloud").link("t", "c").w,
               {},
               true,
               {}});
  c.push_back({"local-AI steps while the local AI is online",
               Build{}.node("t", "sched").node("o", "ollama").link("t", "o").w,
               {},
               false,
               {}});
  // Steps j1 and s sit behind the logic step, j2 and j4 directly behind the push. The Jira steps
  // share a title, so their hint reads the same and is expected once. For s, the template {{gid}}
  // does not count as a pasted link, so its hint stays. Its type is unknown, which adds the first
  // sentence and leaves the type id where a title would stand.
  c.push_back({"push follow-ups reached directly and through logic, each hint once",
               Build{}
                   .node("push", "github.trigger.new_push", Json{{"taskLinks", ""}})
                   .node("f", "pass")
                   .node("j1", "jira.action.comment", Json{{"issue", ""}})
                   .node("j2", "jira.action.comment", Json{{"issue", " "}})
                   .node("s", "asana.action.set_status", Json{{"task", "{{gid}}"}})
                   .node("j3", "jira.action.comment", Json{{"issue", ""}})
                   .node("j4", "jira.action.comment", Json{{"issue", "KAN-7"}})
                   .link("push", "f")
                   .link("push", "j2")
                   .link("f", "j1")
                   .link("f", "s")
                   .link("j1", "j3")
                   .link("push", "j4")
                   .w,
               {},
               false,
               {"Unknown node type asana.action.set_status.", hint_jira, hint_asana}});
  // The same kind of Jira step without an issue, but the push routes by task links for Jira, so it
  // needs no pasted link and the hint goes away.
  c.push_back({"push follow-ups routed by task links",
               Build{}
                   .node("push", "github.trigger.new_push", Json{{"taskLinks", "jira"}})
                   .node("j", "jira.action.comment")
                   .link("push", "j")
                   .w,
               {},
               false,
               {}});
  c.push_back({"a follow-up not after a push has no hint",
               Build{}.node("t", "sched").node("j", "jira.action.comment").link("t", "j").w,
               {},
               false,
               {}});

  // Accounts.
  c.push_back({"a trigger of a service whose name begins with a vowel",
               Build{}.node("t", "instagram.trigger.dm").node("a", "act").link("t", "a").w,
               {},
               false,
               {"New Instagram message: connect it to an Instagram account."}});
  // The article follows how the name is spoken, not its spelling: X begins with a consonant letter
  // but takes "an", and so does AWS, while Slack and Google take "a".
  c.push_back({"a trigger of the service named X",
               Build{}.node("t", "x.trigger.mention").node("a", "act").link("t", "a").w,
               {},
               false,
               {"New mention: connect it to an X account."}});
  c.push_back({"a trigger of a service named in capitals",
               Build{}.node("t", "aws.trigger.bucket").node("a", "act").link("t", "a").w,
               {},
               false,
               {"New object: connect it to an AWS account."}});
  c.push_back({"a trigger whose input is labelled otherwise",
               Build{}.node("t", "gmail.trigger.new").node("a", "act").link("t", "a").w,
               {},
               false,
               {"New email: connect it to a Google account's Gmail inbox."}});
  c.push_back({"a service named by the category",
               Build{}.node("t", "slack.trigger.message").node("a", "act").link("t", "a").w,
               {},
               false,
               {"New Slack message: connect it to a Slack account."}});
  c.push_back({"a service the provider table does not know",
               Build{}.node("t", "odd.trigger").node("a", "act").link("t", "a").w,
               {},
               false,
               {"Odd trigger: connect it to a the service account."}});
  // One choice on the account node would settle all three steps, so it is asked for once, under
  // the title of the first step, Add row; the Send email step adds nothing.
  c.push_back({"three steps after one account node without an account: told once",
               Build{}
                   .node("t", "sched")
                   .node("acc", "google.account")
                   .node("s1", "sheets.action.add")
                   .node("s2", "sheets.action.add")
                   .node("s3", "gmail.action.send")
                   .link("t", "s1")
                   .link("t", "s2")
                   .link("t", "s3")
                   .link("acc", "s1")
                   .link("acc", "s2")
                   .link("acc", "s3")
                   .w,
               {},
               false,
               {"Add row: choose the account on its “Google account” node."}});
  // The search for an account node passes through the service node between it and the step, and
  // gives the same sentence as a direct link.
  c.push_back({"an account node found through a service node",
               Build{}
                   .node("t", "sched")
                   .node("acc", "google.account")
                   .node("svc", "google.service")
                   .node("s", "sheets.action.add")
                   .link("t", "s")
                   .link("acc", "svc")
                   .link("svc", "s")
                   .w,
               {},
               false,
               {"Add row: choose the account on its “Google account” node."}});
  // Without an account node every step has to be set by itself, so the two identical Add row
  // sentences both stay, unlike repeated settings problems, which are dropped. Sending mail has
  // its own wording.
  c.push_back({"steps without an account: repeats kept",
               Build{}
                   .node("t", "sched")
                   .node("m1", "gmail.action.send")
                   .node("r1", "sheets.action.add")
                   .node("r2", "sheets.action.add")
                   .link("t", "m1")
                   .link("t", "r1")
                   .link("t", "r2")
                   .w,
               {},
               false,
               {"Send email: choose who it sends as in its settings, or put it after a Gmail "
                "trigger.",
                "Add row: choose its account in its settings, or put it after a trigger that has "
                "one.",
                "Add row: choose its account in its settings, or put it after a trigger that has "
                "one."}});
  c.push_back({"a step with a usable account",
               Build{}
                   .node("t", "gmail.trigger.new", Json::object(), "g1")
                   .node("a", "act")
                   .link("t", "a")
                   .w,
               {kAnn},
               false,
               {}});
  // A Google account with the right scope is connected, but the node names another id. The check
  // does not quietly switch to it and asks for a choice instead.
  c.push_back({"a step whose account was signed out",
               Build{}
                   .node("t", "gmail.trigger.new", Json::object(), "gone")
                   .node("a", "act")
                   .link("t", "a")
                   .w,
               {kAnn},
               false,
               {"New email: its account was signed out. Choose an account."}});
  // The account has the needed scope, so the refusal comes from the own-client flag alone.
  c.push_back({"a step that needs the user's own client",
               Build{}
                   .node("t", "gmail.trigger.read", Json::object(), "g1")
                   .node("a", "act")
                   .link("t", "a")
                   .w,
               {kAnn},
               false,
               {"Read Gmail: needs an account signed in with your own Google client "
                "(ann@example.com used Talvick's). Sign in with your client in Accounts → Google "
                "and choose that account in its settings, or use the email-account version."}});
  // The node still names g1, which was not signed in with the user's client. The second account
  // shares its key and has the flag set, and that is enough to pass.
  c.push_back({"the own client is found among the accounts of the address",
               Build{}
                   .node("t", "gmail.trigger.read", Json::object(), "g1")
                   .node("a", "act")
                   .link("t", "a")
                   .w,
               {kAnn, {"g2", "ann@example.com", {google("gmail.readonly")}, kKey, true, false}},
               false,
               {}});
  // The trigger needs only gmail.readonly, which g1 has. Step m1 lacks gmail.send, r lacks
  // spreadsheets and drive.file, and m2 lacks gmail.send again. That makes three sentences, one
  // per step, but a single entry of missing access with three scopes, so one grant can cover them
  // all.
  c.push_back({"an account lacking scopes for steps of one service: one missing access",
               Build{}
                   .node("acc", "google.account", Json::object(), "g1")
                   .node("t", "gmail.trigger.new", Json::object(), "g1")
                   .node("m1", "gmail.action.send")
                   .node("r", "sheets.action.add", Json{{"drive", true}})
                   .node("m2", "gmail.action.send")
                   .link("t", "m1")
                   .link("t", "r")
                   .link("t", "m2")
                   .link("acc", "m1")
                   .link("acc", "r")
                   .link("acc", "m2")
                   .w,
               {kAnn},
               false,
               {"Send email: ann@example.com hasn't allowed this yet. Click \"Allow in Google\".",
                "Add row: ann@example.com hasn't allowed this yet. Click \"Allow in Google\".",
                "Send email: ann@example.com hasn't allowed this yet. Click \"Allow in Google\"."},
               {{"g1",
                 "google",
                 "ann@example.com",
                 {google("gmail.send"), google("spreadsheets"), google("drive.file")}}}});
  // Sentences are grouped by rule, not by node: settings, restricted data, loop, task-link hints,
  // local AI, then accounts. Node r is first in the list, yet its account sentence comes last.
  // Changing the order of the rules breaks this row.
  c.push_back({"the problems come in the order of the steps",
               Build{}
                   .node("r", "sheets.action.add")
                   .node("o", "ollama")
                   .node("j", "jira.action.comment")
                   .node("push", "github.trigger.new_push")
                   .node("ai", "cloud")
                   .node("c", "clip")
                   .node("t", "sched", Json{{"at", "bad"}})
                   .node("a", "act")
                   .link("t", "r")
                   .link("t", "o")
                   .link("push", "j")
                   .link("c", "ai")
                   .link("t", "a")
                   .link("a", "t")
                   .w,
               {},
               true,
               {"Schedule: At must be a time such as 09:00.",
                "Cloud model can't get what you copy from Clipboard changed: copied text can hold "
                "passwords and private text.",
                // Behind the loop of Schedule and Do it: the first in node order is named.
                "Add row leads back to itself. Pipelines can't loop.", hint_jira, ollama,
                "Add row: choose its account in its settings, or put it after a trigger that has "
                "one."}});
  return c;
}

TEST(ReadinessTest, EveryRuleOfTheCheck) {
  // The expectations do not stop the loop, so one run reports every failing row by its name.
  for (const auto& c : cases()) {
    // Lives for one turn of the loop, so a row that switches to Offline does not affect the next
    // one.
    OfflineSwitch offline(c.offline);
    const Readiness got = readiness_check(catalog(), c.workflow, c.accounts);
    EXPECT_EQ(got.problems, c.problems) << c.name;
    EXPECT_EQ(got.missing_access, c.missing) << c.name;
  }
}

TEST(ReadinessTest, LocalAiOfflineProblemByItself) {
  // Bare nodes without a trigger or links are enough, since this function takes no workflow and
  // looks only at the types of the steps.
  const auto nodes = Build{}.node("o", "ollama").node("c", "cloud").w.nodes;
  EXPECT_EQ(local_ai_offline_problem(catalog(), nodes, true),
            "It needs Ollama, which is set to Offline: set Ollama back to Online on its node in "
            "This computer.");
  EXPECT_EQ(local_ai_offline_problem(catalog(), nodes, false), std::nullopt);
  EXPECT_EQ(local_ai_offline_problem(catalog(), Build{}.node("c", "cloud").w.nodes, true),
            std::nullopt);
  // The type's kind decides, not the kind stored with the node.
  EXPECT_TRUE(local_ai_offline_problem(
                  catalog(),
                  Build{}.node("o", "ollama", Json::object(), std::nullopt, NodeKind::Note).w.nodes,
                  true)
                  .has_value());
}

// The two MCP nodes share one "Unknown node type" sentence, because that type is not in the test
// catalog, while the equal texts from the hook are both kept. The hook's texts stand between the
// unknown types and the task-link hints.
TEST(ReadinessTest, McpStepProblemsComeFromTheHookAfterTheRepeatsAreDropped) {
  const auto workflow = Build{}
                            .node("push", "github.trigger.new_push")
                            .node("m1", "mcp.tool", Json{{"tool", "read"}})
                            .node("m2", "mcp.tool", Json{{"tool", "read"}})
                            .node("j", "jira.action.comment")
                            .link("push", "m1")
                            .link("push", "m2")
                            .link("push", "j")
                            .w;
  const std::string hint =
      "Comment in Jira: paste the link of the issue to update in Issue, or turn on “Route by task "
      "links” for Jira on New push (GitHub).";
  OfflineSwitch offline(false);
  // Before the pipelines have started nothing is said about MCP steps.
  EXPECT_EQ(readiness_check(catalog(), workflow, {}).problems,
            (Texts{"Unknown node type mcp.tool.", hint}));

  // Filled by the hook through a reference, so the hook must be cleared before this goes out of
  // scope.
  std::vector<std::string> seen;
  set_mcp_step_problems([&](const std::vector<store::Node>& nodes) {
    Texts texts;
    for (const auto& node : nodes) {
      seen.push_back(node.id);
      if (node.type_id == "mcp.tool")
        texts.push_back("Files: the tool read changed. Open the step and check its settings.");
    }
    return texts;
  });
  const auto problems = readiness_check(catalog(), workflow, {}).problems;
  // The slot is process-wide. Left in place, the function would be called by later checks after
  // the local list it writes to is gone.
  set_mcp_step_problems(nullptr);
  // The hook is given all the nodes in node order, not just the MCP ones, and is called once per
  // check: a second call would have listed the ids twice.
  EXPECT_EQ(seen, (Texts{"push", "m1", "m2", "j"}));
  EXPECT_EQ(problems,
            (Texts{"Unknown node type mcp.tool.",
                   "Files: the tool read changed. Open the step and check its settings.",
                   "Files: the tool read changed. Open the step and check its settings.", hint}));
  // With the slot empty again the result is the same as before the hook was set.
  EXPECT_EQ(readiness_check(catalog(), workflow, {}).problems,
            (Texts{"Unknown node type mcp.tool.", hint}));
}

// Step r names no account and takes the address of its trigger t. The account own lacks the
// spreadsheets scope and builtin, with the same key, has it, so r gets builtin. There is no entry
// for a, whose type uses no account, for m, whose type is unknown, or for s, which has no account
// to take over from its Schedule trigger.
TEST(ReadinessTest, NodeAccountsAreTheAccountsTheStepsWillUse) {
  const std::vector<AccountSummary> accounts{
      {"own", "ann@example.com", {google("gmail.readonly")}, kKey, true, false},
      {"builtin", "ann@example.com", {google("spreadsheets")}, kKey, false, false},
  };
  const auto workflow = Build{}
                            .node("t", "gmail.trigger.new", Json::object(), "own")
                            .node("r", "sheets.action.add")
                            .node("a", "act", Json::object(), "own")
                            .node("m", "mystery", Json::object(), "own")
                            .node("s", "gmail.action.send")
                            .node("t2", "sched")
                            .link("t", "r")
                            .link("t", "a")
                            .link("t2", "s")
                            .w;
  EXPECT_EQ(node_accounts(catalog(), workflow, accounts),
            (std::map<std::string, std::string>{{"t", "own"}, {"r", "builtin"}}));
}

TEST(ReadinessTest, JoinedProblems) {
  EXPECT_EQ(joined_problems({"One.", "Two."}), "One. Two.");
  EXPECT_EQ(joined_problems({}), "");
}

// The pipelines state over a real database.
class ReadinessStoreTest : public ::testing::Test {
 protected:
  ReadinessStoreTest() {
    // Opens a fresh database inside the test's own directory, so the tests do not see each other's
    // rows.
    p.store = store::make_shared_store(store::PipelinesStore::open(
        store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt));
  }

  // Writes an account row directly, without a sign-in. The id doubles as display name, the one
  // time serves as both created and updated, and each row has the subject "sub". Scopes are one
  // text separated by blanks, as the table stores them.
  void add(std::string_view id, std::string_view provider, std::string_view email,
           std::string_view scopes, std::string_view client, std::int64_t created) {
    // Held until add returns. The functions under test take the same store lock themselves, so it
    // has to be free again before they are called.
    auto lock = store::lock_open_store(*p.store);
    ASSERT_TRUE(lock);
    auto done = (*lock)->db->execute(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, "
        "client_id, created_ms, updated_ms) VALUES (?1, ?2, 'sub', ?1, ?3, ?4, 'connected', ?5, "
        "?6, ?6)",
        id, provider, email, scopes, client, created);
    // A failed assertion here leaves add only; the calling test goes on and then fails on its own
    // expectations.
    ASSERT_TRUE(done) << done.error().message;
  }

  // Declared before p on purpose: members are destroyed in reverse order, so the store is let go
  // before the directory its database lies in.
  store::testing::TempDir dir;
  engine::Pipelines p;
};

TEST_F(ReadinessStoreTest, AccountSummariesReadTheAccountsOldestFirst) {
  // A readable store without accounts gives an empty list too, so callers cannot tell it from a
  // store that could not be read.
  EXPECT_TRUE(account_summaries(p).empty());
  // Added first but created later, at 20 against 10, so the expected order shows sorting by time
  // and not by insertion. The two blanks between the scopes must not yield an empty scope.
  add("g1", "google", "ann@example.com", google("gmail.readonly") + "  " + google("drive"),
      "client-a", 20);
  add("s1", "slack", "team@example.com", "bot:chat", "slack-app-tokens", 10);
  const std::vector<AccountSummary> expected{
      {"s1", "team@example.com", {"bot:chat"}, "", false, false},
      {"g1",
       "ann@example.com",
       {google("gmail.readonly"), google("drive")},
       auth::google_address_key("sub", ""),
       false,
       false},
  };
  EXPECT_EQ(account_summaries(p), expected);
}

TEST_F(ReadinessStoreTest, AnUnreadableStoreGivesNoAccounts) {
  add("g1", "google", "ann@example.com", "", "client-a", 20);
  // An account row exists at this point, so the empty result comes from the poisoned store and not
  // from an empty table. An unavailable store and no store at all are then expected to behave the
  // same.
  p.store->poison();
  EXPECT_TRUE(account_summaries(p).empty());
  p.store = store::make_shared_store(store::PipelinesStore::unavailable("disk full"));
  EXPECT_TRUE(account_summaries(p).empty());
  p.store.reset();
  EXPECT_TRUE(account_summaries(p).empty());
}

// Walks one workflow through four states of the store: no such account, account with its scope,
// account without scopes, and unreadable store. The result changes at each step without a restart,
// so no account data may be kept between calls.
TEST_F(ReadinessStoreTest, PipelineProblemsReadTheAccountsFresh) {
  OfflineSwitch offline(false);
  const auto workflow = Build{}
                            .node("t", "gmail.trigger.new", Json::object(), "g1")
                            .node("a", "act")
                            .link("t", "a")
                            .w;
  const Texts signed_out{"New email: its account was signed out. Choose an account."};
  EXPECT_EQ(pipeline_problems(p, catalog(), workflow), signed_out);
  add("g1", "google", "ann@example.com", google("gmail.readonly"), "client-a", 20);
  EXPECT_EQ(pipeline_problems(p, catalog(), workflow), Texts{});
  // The missing access is dropped: only the sentence remains.
  {
    // The block ends the lock before the next check. pipeline_problems takes the store lock itself
    // and must not be called while this one is held.
    auto lock = store::lock_open_store(*p.store);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->db->execute("UPDATE accounts SET scopes = ''"));
  }
  EXPECT_EQ(
      pipeline_problems(p, catalog(), workflow),
      Texts{"New email: ann@example.com hasn't allowed this yet. Click \"Allow in Google\"."});
  // Without readable accounts every step with an account is signed out.
  p.store->poison();
  EXPECT_EQ(pipeline_problems(p, catalog(), workflow), signed_out);
}

TEST_F(ReadinessStoreTest, PipelineProblemsUseTheProcessWideCatalog) {
  // Relies on the process-wide catalog having no type called sched. If one were added under that
  // id, this expectation would fail.
  EXPECT_EQ(pipeline_problems(p, Build{}.node("t", "sched").w), Texts{"Unknown node type sched."});
}

TEST(ReadinessStartedTest, PipelineProblemsUseTheCatalogThePipelinesStartedWith) {
  store::testing::TempDir dir;
  // Declared before the pipelines that get a pointer to it, so it is destroyed after them.
  engine::NotificationSettings notifications{
      std::make_shared<platform::fake::RecordingNotifications>()};
  engine::StartupParts parts;
  parts.data_dir = dir.path();
  parts.keychain = std::make_shared<platform::fake::MemorySecretStore>();
  // Hands over the test catalog by address. It is a static, so it outlives the pipelines.
  parts.registry = &catalog();
  parts.notifications = &notifications;
  parts.watchdog = engine::ConsoleWatchdog::Skip;
  auto p = engine::start_pipelines(std::move(parts));
  engine::wait_for_history_key(*p);
  OfflineSwitch offline(false);
  // The same overload that finds sched unknown in the test above now runs the test catalog's own
  // settings check, which shows that the catalog given at start is the one used.
  EXPECT_EQ(
      pipeline_problems(
          *p, Build{}.node("t", "sched", Json{{"at", "bad"}}).node("a", "act").link("t", "a").w),
      Texts{"Schedule: At must be a time such as 09:00."});
}

}  // namespace
}  // namespace talvick::pipelines::service
