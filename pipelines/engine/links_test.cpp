/*
 * Checks the wire rules on small workflows built by hand against two made-up registries. The Links
 * tests run apply_links and compare the remaining node ids, edge ids and accounts, using
 * test_registry, where ports and links_from decide what a wire means. The SendsAs tests use
 * sends_as_registry, where the types share one provider, and follow how an account box is chosen
 * and a sender box placed. Several tests loop over a table of cases and print the case's name on
 * failure. Both groups also run their function a second time to show that the result is stable.
 */
#include "pipelines/engine/links.h"

#include <gtest/gtest.h>

#include "pipelines/store/test_support.h"

namespace talvick::pipelines::engine {
namespace {

using store::Edge;
using store::Node;
using store::NodeKind;
using store::Workflow;
using store::testing::make_node;

registry::Registry test_registry() {
  registry::Registry r;
  auto empty = registry::new_node_type("core.empty", "Empty", NodeKind::Empty);
  auto account = registry::new_node_type("t.account", "Account", NodeKind::Account);
  account.outputs = {{"out", "Account", registry::DataKind::Account}};
  auto mail = registry::new_node_type("t.mail", "Mail service", NodeKind::Service);
  mail.outputs = {{"out", "Out"}};
  auto step = registry::new_node_type("t.step", "Step", NodeKind::Action);
  step.inputs = {{"in", "In"}};
  step.outputs = {{"out", "Out"}};
  auto send = registry::new_node_type("t.send", "Send", NodeKind::Action);
  send.inputs = {{"in", "In"}, {"via", "Via"}};
  send.links_from = "t.mail";
  // Declares a "via" port but no links_from, so a wire into it is no account link and yet is
  // refused as a "via" wire.
  auto plain = registry::new_node_type("t.plain", "Plain", NodeKind::Action);
  plain.inputs = {{"in", "In"}, {"via", "Via"}};
  r.types = {empty, account, mail, step, send, plain};
  return r;
}

Node node(std::string id, std::string type, NodeKind kind,
          std::optional<std::string> account = std::nullopt) {
  Node n = make_node(std::move(id), std::move(type), kind);
  n.account_ref = std::move(account);
  return n;
}

// The default port "in" is declared by t.step, t.send and t.plain, so a wire built without a port
// is an ordinary data wire into any of them.
Edge wire(std::string id, std::string from, std::string to, std::string port = "in") {
  return {std::move(id), std::move(from), "out", std::move(to), std::move(port)};
}

std::vector<std::string> edge_ids(const Workflow& w) {
  std::vector<std::string> ids;
  for (const auto& e : w.edges) ids.push_back(e.id);
  return ids;
}

std::vector<std::string> node_ids(const Workflow& w) {
  std::vector<std::string> ids;
  for (const auto& n : w.nodes) ids.push_back(n.id);
  return ids;
}

// Throws on an unknown id, so a node lost by mistake fails the test instead of being read through
// a null pointer.
const Node& get(const Workflow& w, std::string_view id) {
  for (const auto& n : w.nodes)
    if (n.id == id) return n;
  throw std::runtime_error("no node");
}

TEST(Links, EmptyNodeDisappearsWithItsWires) {
  const auto registry = test_registry();
  // Each case carries one of the two placeholder marks: the type id under an ordinary kind, then
  // the kind under an ordinary type.
  for (const auto& [type, kind] : std::vector<std::pair<std::string, NodeKind>>{
           {"core.empty", NodeKind::Action}, {"t.step", NodeKind::Empty}}) {
    Workflow w;
    w.nodes = {node("a", "t.step", NodeKind::Action), node("x", type, kind),
               node("b", "t.step", NodeKind::Action)};
    // e1 ends at x and e2 starts there, so both ends are covered; e3 touches neither and must
    // stay.
    w.edges = {wire("e1", "a", "x"), wire("e2", "x", "b"), wire("e3", "b", "a")};
    apply_links(registry, w);
    EXPECT_EQ(node_ids(w), (std::vector<std::string>{"a", "b"})) << type;
    EXPECT_EQ(edge_ids(w), (std::vector<std::string>{"e3"})) << type;
  }
}

TEST(Links, AccountWireSetsAccountOnlyWhenNoneAndIsRemovedEitherWay) {
  const auto registry = test_registry();
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // The first step has no account and takes acc-1 from the wire; the second keeps its own. The
  // wire goes in both cases.
  for (const auto& c : std::vector<Case>{{std::nullopt, "acc-1"}, {"own", "own"}}) {
    Workflow w;
    w.nodes = {node("acc", "t.account", NodeKind::Account, "acc-1"),
               node("s", "t.step", NodeKind::Action, c.before)};
    // t.step has no "account" port, which is what makes this an account link rather than a data
    // wire.
    w.edges = {wire("e1", "acc", "s", "account")};
    // Read before apply_links, which removes the wire.
    const auto links = account_links(registry, w);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0], (AccountLink{0, "acc-1"}));
    apply_links(registry, w);
    EXPECT_TRUE(w.edges.empty());
    EXPECT_EQ(get(w, "s").account_ref, c.after);
  }
}

// A box without an account has nothing to hand over, but its wire still carries no data and must
// not remain as an edge.
TEST(Links, AccountLinkWithoutAccountIsStillRemoved) {
  const auto registry = test_registry();
  Workflow w;
  w.nodes = {node("acc", "t.account", NodeKind::Account), node("s", "t.step", NodeKind::Action)};
  w.edges = {wire("e1", "acc", "s", "account")};
  apply_links(registry, w);
  EXPECT_TRUE(w.edges.empty());
  EXPECT_EQ(get(w, "s").account_ref, std::nullopt);
}

TEST(Links, WiresThatAreNotAccountLinksStay) {
  const auto registry = test_registry();
  struct Case {
    const char* what;
    Node source;
    Node target;
    std::string port;
  };
  // Each case fails a different condition of account_links: the port is a declared one, the source
  // is neither an account nor a service, or the target's type is unknown.
  const std::vector<Case> cases = {
      {"account into a real input port", node("acc", "t.account", NodeKind::Account, "acc-1"),
       node("s", "t.step", NodeKind::Action), "in"},
      {"ordinary step into an unknown port", node("acc", "t.step", NodeKind::Action),
       node("s", "t.step", NodeKind::Action), "account"},
      {"target type not in the catalog", node("acc", "t.account", NodeKind::Account, "acc-1"),
       node("s", "t.unknown", NodeKind::Action), "account"},
  };
  for (const auto& c : cases) {
    Workflow w;
    w.nodes = {c.source, c.target};
    w.edges = {wire("e1", "acc", "s", c.port)};
    EXPECT_TRUE(account_links(registry, w).empty()) << c.what;
    apply_links(registry, w);
    EXPECT_EQ(edge_ids(w), (std::vector<std::string>{"e1"})) << c.what;
    EXPECT_EQ(get(w, "s").account_ref, std::nullopt) << c.what;
  }
}

TEST(Links, AccountLinksAreAppliedLastFirstKeepingOtherWires) {
  const auto registry = test_registry();
  Workflow w;
  w.nodes = {node("acc", "t.account", NodeKind::Account, "acc-1"),
             node("acc2", "t.account", NodeKind::Account, "acc-2"),
             node("a", "t.step", NodeKind::Action), node("b", "t.step", NodeKind::Action)};
  w.edges = {wire("e1", "acc", "a", "account"), wire("e2", "a", "b"),
             wire("e3", "acc2", "b", "account"), wire("e4", "acc", "b", "account")};
  // The links sit at indices 0, 2 and 3. Erasing 3, then 2, then 0 leaves e2; going forwards,
  // erasing 0 first would turn index 2 into e4 and put index 3 past the end.
  apply_links(registry, w);
  EXPECT_EQ(edge_ids(w), (std::vector<std::string>{"e2"}));
  EXPECT_EQ(get(w, "a").account_ref, "acc-1");
  // The links are handled from the last one, so the last wire into b gives its account.
  EXPECT_EQ(get(w, "b").account_ref, "acc-1");
}

TEST(Links, ViaWires) {
  const auto registry = test_registry();
  struct Case {
    const char* what;
    std::string source_type;
    NodeKind source_kind;
    std::string target_type;
    bool kept;
  };
  // A "via" wire stays only if the target's type names the source's type in links_from; the second
  // case breaks this on the source side, the third on the target side.
  const std::vector<Case> cases = {
      {"from the linksFrom type", "t.mail", NodeKind::Service, "t.send", true},
      {"from another type", "t.step", NodeKind::Action, "t.send", false},
      {"into a type without linksFrom", "t.mail", NodeKind::Service, "t.plain", false},
  };
  for (const auto& c : cases) {
    Workflow w;
    // The source has an account too, to show that it is not copied to the target.
    w.nodes = {node("m", c.source_type, c.source_kind, "svc-acc"),
               node("s", c.target_type, NodeKind::Action, "own")};
    w.edges = {wire("v", "m", "s", "via")};
    apply_links(registry, w);
    EXPECT_EQ(w.edges.size(), c.kept ? 1u : 0u) << c.what;
    // The step's own account is cleared only along with a kept wire; after a refused one the step
    // still acts for itself and needs it.
    EXPECT_EQ(get(w, "s").account_ref, c.kept ? std::nullopt : std::optional<std::string>("own"))
        << c.what;
  }
}

TEST(Links, ViaWireWithMissingSourceIsRemoved) {
  const auto registry = test_registry();
  Workflow w;
  w.nodes = {node("s", "t.send", NodeKind::Action, "own")};
  // No node is called "gone", so the source lookup gives null and the wire is dropped without the
  // step counting as linked.
  w.edges = {wire("v", "gone", "s", "via")};
  apply_links(registry, w);
  EXPECT_TRUE(w.edges.empty());
  EXPECT_EQ(get(w, "s").account_ref, "own");
}

TEST(Links, OfTwoAcceptableViaWiresTheLaterStays) {
  const auto registry = test_registry();
  Workflow w;
  w.nodes = {node("m1", "t.mail", NodeKind::Service), node("m2", "t.mail", NodeKind::Service),
             node("s", "t.send", NodeKind::Action)};
  // The data wire d comes from the same source as v1 and lies between the two, showing that only
  // the port decides and that the order of the remaining wires is kept.
  w.edges = {wire("v1", "m1", "s", "via"), wire("d", "m1", "s", "in"),
             wire("v2", "m2", "s", "via")};
  apply_links(registry, w);
  EXPECT_EQ(edge_ids(w), (std::vector<std::string>{"d", "v2"}));
}

TEST(Links, ApplyingTwiceChangesNothingMore) {
  const auto registry = test_registry();
  Workflow w;
  w.nodes = {node("acc", "t.account", NodeKind::Account, "acc-1"),
             node("x", "core.empty", NodeKind::Empty), node("m", "t.mail", NodeKind::Service),
             node("s", "t.send", NodeKind::Action, "own"), node("p", "t.step", NodeKind::Action)};
  // One run covers the different rules: e2 goes with placeholder x, e1 becomes the account of p,
  // and v1 gives way to v2, which also clears the account of s. That leaves v2 and e3.
  w.edges = {wire("e1", "acc", "p", "account"), wire("e2", "x", "p"), wire("v1", "m", "s", "via"),
             wire("v2", "m", "s", "via"), wire("e3", "p", "s")};
  apply_links(registry, w);
  const Workflow once = w;
  apply_links(registry, w);
  // Compares whole workflows, so a change to a node's account on the second run would show as well
  // as a change in the wires.
  EXPECT_EQ(w, once);
  EXPECT_EQ(edge_ids(w), (std::vector<std::string>{"v2", "e3"}));
}

TEST(Links, EmptyWorkflowIsUnchanged) {
  const auto registry = test_registry();
  Workflow w;
  // With no edges the backward loop must stop at once instead of wrapping below index zero.
  apply_links(registry, w);
  EXPECT_EQ(w, Workflow{});
}

TEST(Links, EdgeKeepsNodes) {
  const Edge e = wire("e", "a", "b");
  // In turn: nothing removed, an unrelated node removed, the source removed, the target removed.
  EXPECT_TRUE(edge_keeps_nodes({}, e));
  EXPECT_TRUE(edge_keeps_nodes({"c"}, e));
  EXPECT_FALSE(edge_keeps_nodes({"a"}, e));
  EXPECT_FALSE(edge_keeps_nodes({"b"}, e));
}


// The "sends as" wires: a provider with account boxes, a sender box type and a step that sends
// as a sender.
registry::Registry sends_as_registry() {
  registry::Registry r;
  auto account = registry::new_node_type("x.account", "Account", NodeKind::Account);
  account.provider = "x";
  account.outputs = {{"account", "Account", registry::DataKind::Account}};
  auto sender = registry::new_node_type("x.sender", "Sender", NodeKind::Service);
  sender.provider = "x";
  sender.inputs = {{"account", "Account", registry::DataKind::Account}};
  sender.outputs = {{"sender", "Sender", registry::DataKind::Account}};
  // A recognisable value, so that a test can tell the new box was given its type's default config.
  sender.default_config = core::Json{{"as", "bot"}};
  auto post = registry::new_node_type("x.post", "Post", NodeKind::Action);
  post.provider = "x";
  post.links_from = "x.sender";
  post.inputs = {{"in", "In"}, {"via", "Sends as", registry::DataKind::Account}};
  post.outputs = {{"out", "Out"}};
  // Uses the same provider without links_from, so it can stand before a step as an earlier user of
  // the provider but never asks for a "via" wire itself.
  auto read = registry::new_node_type("x.read", "Read", NodeKind::Action);
  read.provider = "x";
  read.inputs = {{"in", "In"}};
  read.outputs = {{"out", "Out"}};
  r.types = {account, sender, post, read};
  return r;
}

Node placed(std::string id, std::string type, NodeKind kind, double x, double y) {
  Node n = make_node(std::move(id), std::move(type), kind);
  n.position = {x, y};
  return n;
}

TEST(SendsAs, TheStepGetsASenderBoxUnderItsOnlyAccountBox) {
  const auto r = sends_as_registry();
  Workflow w;
  // "near" is 50 away from the account box sideways, within the 120 that counts as the same
  // column; "p" at 400 is outside it and doesn't affect the height.
  w.nodes = {placed("a", "x.account", NodeKind::Account, 0, 0),
             placed("near", "x.read", NodeKind::Action, 50, 150),
             placed("p", "x.post", NodeKind::Action, 400, 400)};
  // Set on the account box only, to show that the new box takes over its parent.
  w.nodes[0].parent = "frame";
  EXPECT_EQ(steps_without_sends_as_link(r, w), std::vector<std::string>{"p"});
  ASSERT_TRUE(link_sends_as_steps(r, w));
  ASSERT_EQ(w.nodes.size(), 4u);
  // New nodes are appended, so the sender box comes after the three given ones.
  const Node& made = w.nodes[3];
  EXPECT_EQ(made.type_id, "x.sender");
  EXPECT_EQ(made.kind, NodeKind::Service);
  // 140 below the box, moved down by 120 past the step standing within 100 of that height.
  EXPECT_EQ(made.position, (store::Position{0, 260}));
  EXPECT_EQ(made.config, (core::Json{{"as", "bot"}}));
  EXPECT_EQ(made.parent, "frame");
  ASSERT_EQ(w.edges.size(), 2u);
  // Edge ids are generated, so the expected edge borrows the actual id and the comparison covers
  // the other fields.
  EXPECT_EQ(w.edges[0], (Edge{w.edges[0].id, "a", "account", made.id, "account"}));
  EXPECT_EQ(w.edges[1], (Edge{w.edges[1].id, made.id, "sender", "p", "via"}));
  EXPECT_TRUE(steps_without_sends_as_link(r, w).empty());
  // Again: nothing more.
  const Workflow once = w;
  // The step now has its "via" wire, so it is not listed again and nothing is linked.
  EXPECT_FALSE(link_sends_as_steps(r, w));
  EXPECT_EQ(w, once);
}

TEST(SendsAs, WhichAccountBoxIsUsedOrNone) {
  const auto r = sends_as_registry();
  const auto account_box = [](std::string id, std::optional<std::string> account) {
    Node n = placed(std::move(id), "x.account", NodeKind::Account, 0, 0);
    n.account_ref = std::move(account);
    return n;
  };
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::optional<std::string> linked_from;  // the account box wired to the new sender box
  };
  // Has no account of its own, so it can only be linked through the rule for a single box.
  Node post = placed("p", "x.post", NodeKind::Action, 400, 400);
  Node post_of_b = post;
  post_of_b.account_ref = "acct-b";
  Node sender = placed("s", "x.sender", NodeKind::Service, 0, 140);
  // With two boxes, a step without an account is ambiguous, while acct-b singles out box b. In the
  // third case the only box carries another account and must not be used as a fallback. The read
  // step in the fourth uses provider x upstream, which rules out the single box.
  const std::vector<Case> cases = {
      {"two boxes, no account of its own", {account_box("a", "acct-a"), account_box("b", "acct-b"), post}, {}, {}},
      {"its own account's box", {account_box("a", "acct-a"), account_box("b", "acct-b"), post_of_b}, {}, "b"},
      {"an account no box carries", {account_box("a", "acct-a"), post_of_b}, {}, {}},
      {"a step before it uses the provider",
       {account_box("a", {}), placed("r", "x.read", NodeKind::Action, 0, 300), post},
       {{"e", "r", "out", "p", "in"}}, {}},
      {"already wired through via",
       {account_box("a", {}), sender, post},
       {{"e", "s", "sender", "p", "via"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workflow w;
    w.nodes = c.nodes;
    w.edges = c.edges;
    // Kept so that a refused case can be shown to leave no stray box or wire behind.
    const Workflow before = w;
    const bool linked = link_sends_as_steps(r, w);
    EXPECT_EQ(linked, c.linked_from.has_value());
    if (!c.linked_from) {
      EXPECT_EQ(w, before);
      continue;
    }
    ASSERT_EQ(w.edges.size(), 2u);
    // The wire from the account box to the new sender box is added first, the "via" wire second.
    EXPECT_EQ(w.edges[0].from_node, *c.linked_from);
    EXPECT_EQ(w.edges[1].to_port, "via");
  }

  // A sender box the account box already feeds is used as it is.
  Workflow fed;
  fed.nodes = {account_box("a", {}), sender, post};
  // Box a already feeds s, which has the type post asks for, so only the "via" wire is added and
  // the node count stays at three.
  fed.edges = {{"e", "a", "account", "s", "account"}};
  ASSERT_TRUE(link_sends_as_steps(r, fed));
  EXPECT_EQ(fed.nodes.size(), 3u);
  ASSERT_EQ(fed.edges.size(), 2u);
  EXPECT_EQ(fed.edges[1], (Edge{fed.edges[1].id, "s", "sender", "p", "via"}));
}

}  // namespace
}  // namespace talvick::pipelines::engine
