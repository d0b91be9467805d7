/*
 * Collects, as sentences for the user, what keeps a pipeline from being ready to run, together
 * with the accounts that must still grant scopes. readiness_check runs the checks in a fixed
 * order, which is also the order of the answer: nodes and restricted flows, loops, MCP steps,
 * GitHub follow-ups, offline local AI and finally accounts. A graph that could not be read ends it
 * at once with a single sentence. The pipeline_problems overloads feed it the catalog and the
 * signed-in accounts. The state this code keeps between calls is the MCP slot, guarded by its
 * mutex and filled through set_mcp_step_problems.
 */
#include "pipelines/service/readiness.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "ai/settings.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/providers.h"
#include "pipelines/auth/scopes.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/planner/task_links.h"
#include "pipelines/proposal/restricted.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::service {

namespace {

using registry::NodeType;
using store::Node;
using store::NodeKind;
using store::Workflow;

constexpr std::string_view kGithubNewPush = "github.trigger.new_push";

// The kinds of step that run: the rest (providers, accounts, services, notes, groups, empty
// junctions) only hold settings or sit on the canvas.
bool is_working_kind(NodeKind kind) {
  return kind == NodeKind::Trigger || kind == NodeKind::Action || kind == NodeKind::Ai ||
         kind == NodeKind::Logic || kind == NodeKind::Approval;
}

// Drops later repeats and keeps the order, so A, B, A becomes A, B. The set stores its own copy of
// each text, which is why the original can be moved into `kept` right after the insert.
void keep_first_of_equal(std::vector<std::string>& texts) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (auto& text : texts)
    if (seen.insert(text).second) kept.push_back(std::move(text));
  texts = std::move(kept);
}

// Sentences are later joined with single spaces, so each needs an end mark: "Pick a file" gains a
// full stop and "Which file?" stays as it is. An empty text becomes a lone full stop.
std::string with_full_stop(std::string text) {
  if (text.empty() || (text.back() != '.' && text.back() != '!' && text.back() != '?')) text += '.';
  return text;
}

// A step's service: its type's provider, else its category.
std::string service_id_of(const NodeType& type) {
  return std::string(type.provider.value_or(type.category));
}

// The service an account node gives accounts of: its provider, else its category when it asks
// for scopes, else none.
std::optional<std::string> account_node_service(const NodeType* type) {
  if (!type) return std::nullopt;
  if (type->provider) return std::string(*type->provider);
  if (!type->scopes.empty()) return std::string(type->category);
  return std::nullopt;
}

std::string service_name_of(std::string_view service_id) {
  const auto provider = auth::find_provider(service_id);
  return provider ? std::string(provider->name) : std::string("the service");
}

// Steps 1 and 2: the trigger, unknown types, settings and triggers that lead nowhere.
void check_nodes(const registry::Registry& registry, const Workflow& workflow,
                 std::vector<std::string>& problems) {
  const bool has_trigger = std::any_of(workflow.nodes.begin(), workflow.nodes.end(),
                                       [](const Node& n) { return n.kind == NodeKind::Trigger; });
  // Judged by the kind stored on the node, so a trigger of an unknown type still counts as one
  // here and is reported in the loop below.
  if (!has_trigger)
    problems.emplace_back("Add a trigger (such as Schedule) to start the pipeline.");

  for (const auto& node : workflow.nodes) {
    if (!is_working_kind(node.kind)) continue;
    const NodeType* type = registry::find_type(registry, node.type_id);
    if (!type) {
      // Without a type there is neither a name to show nor settings to check, so the sentence
      // carries the raw id and the rest of the checks are skipped.
      problems.push_back(fmt::format("Unknown node type {}.", node.type_id));
      continue;
    }
    for (auto& problem : engine::check_node_settings(*type, node.config))
      problems.push_back(with_full_stop(fmt::format("{}: {}", type->name, problem)));
    // A trigger linked only to a note or a group still gets the sentence, since just working kinds
    // count as something to do. Types marked stands_alone are exempt.
    if (node.kind == NodeKind::Trigger && !type->stands_alone) {
      const auto next = engine::downstream_nodes(workflow, node.id);
      const bool leads_somewhere = std::any_of(
          next.begin(), next.end(), [](const Node* n) { return is_working_kind(n->kind); });
      if (!leads_somewhere)
        problems.push_back(fmt::format("Connect {} to something to do.", type->name));
    }
  }
}

// Step 4: the first node that a cycle of links leads back to, or that lies after one.
std::optional<std::string> loop_problem(const registry::Registry& registry,
                                        const Workflow& workflow) {
  // Counts the links into each node, then takes away nodes that have none left, along with their
  // outgoing links. With A→B, B→C and C→B the counts are 0, 2 and 1; removing A lowers B to 1,
  // nothing more reaches 0, and B is named as the first node left over in workflow order.
  std::map<std::string, int, std::less<>> incoming;
  for (const auto& node : workflow.nodes) incoming.emplace(node.id, 0);
  for (const auto& edge : workflow.edges) {
    // Links to ids that no node has are left out, here and in the countdown below, so that the two
    // stay in step.
    if (auto it = incoming.find(edge.to_node); it != incoming.end()) ++it->second;
  }
  std::deque<std::string> ready;
  std::set<std::string> queued;
  // `queued` keeps an id that appears on two nodes from entering twice, which would subtract its
  // outgoing links twice.
  for (const auto& node : workflow.nodes)
    if (incoming[node.id] == 0 && queued.insert(node.id).second) ready.push_back(node.id);
  while (!ready.empty()) {
    const std::string id = std::move(ready.front());
    ready.pop_front();
    for (const auto& edge : workflow.edges) {
      if (edge.from_node != id) continue;
      auto it = incoming.find(edge.to_node);
      // Parallel links are counted one by one and taken away one by one, so a node becomes ready
      // on exactly the last of them.
      if (it != incoming.end() && --it->second == 0) ready.push_back(edge.to_node);
    }
  }
  for (const auto& node : workflow.nodes) {
    if (incoming[node.id] <= 0) continue;
    const NodeType* type = registry::find_type(registry, node.type_id);
    return fmt::format("{} leads back to itself. Pipelines can't loop.",
                       type ? type->name : std::string_view("A node"));
  }
  return std::nullopt;
}

// Step 7: follow-up steps of a GitHub push that know no task to act on.
std::vector<std::string> push_follow_up_problems(const registry::Registry& registry,
                                                 const Workflow& workflow) {
  std::vector<std::string> problems;
  for (const auto& trigger : workflow.nodes) {
    if (trigger.type_id != kGithubNewPush) continue;
    // Stays empty when the setting is missing or is not text; the hint is then worked out from the
    // empty value.
    std::string task_links;
    if (trigger.config.is_object()) {
      const auto it = trigger.config.find("taskLinks");
      if (it != trigger.config.end() && it->is_string())
        task_links = it->get_ref<const std::string&>();
    }
    // What the push reaches directly or through AI, logic and approval steps.
    std::vector<const Node*> reached;
    // Starting with the trigger's own id keeps a link back to it from listing the trigger as its
    // own follow-up, and the set as a whole makes the walk end on loops.
    std::set<std::string> seen{trigger.id};
    std::deque<const Node*> walk{&trigger};
    while (!walk.empty()) {
      const Node* from = walk.front();
      walk.pop_front();
      for (const auto& edge : workflow.edges) {
        if (edge.from_node != from->id) continue;
        const Node* to = engine::find_node(workflow, edge.to_node);
        if (!to || !seen.insert(to->id).second) continue;
        // An action is recorded but not walked through, so steps behind it are not treated as
        // direct follow-ups of the push.
        reached.push_back(to);
        if (to->kind == NodeKind::Ai || to->kind == NodeKind::Logic ||
            to->kind == NodeKind::Approval)
          walk.push_back(to);
      }
    }
    for (const Node* node : reached) {
      const auto hint = planner::task_link_hint(node->type_id, node->config, task_links);
      if (!hint) continue;
      const NodeType* type = registry::find_type(registry, node->type_id);
      problems.push_back(
          fmt::format("{}: {}.", type ? type->name : std::string_view(node->type_id), *hint));
    }
  }
  // Two push triggers that lead to the same step can give the same sentence twice.
  keep_first_of_equal(problems);
  return problems;
}

// The account node before a step that should hold the step's account, by a breadth-first walk
// backwards that prefers account and service nodes; none when the walk finds none.
const Node* account_node_before(const registry::Registry& registry, const Workflow& workflow,
                                const Node& step, const std::string& service_id) {
  // The walk begins at the step itself, so an account node without an account is found as its own
  // holder when it gives accounts of this service.
  std::deque<std::string> walk{step.id};
  std::set<std::string> visited;
  while (!walk.empty()) {
    const std::string id = std::move(walk.front());
    walk.pop_front();
    // Marking ids when they are taken out makes the walk end on loops and skips nodes queued along
    // two paths.
    if (!visited.insert(id).second) continue;
    const Node* node = engine::find_node(workflow, id);
    if (!node) continue;
    if (node->kind == NodeKind::Account) {
      // An account reference that is missing and one that is empty text both count as not chosen.
      const bool unset = !node->account_ref || node->account_ref->empty();
      if (unset && account_node_service(registry::find_type(registry, node->type_id)) == service_id)
        return node;
      // An account node that is already set or belongs to another service ends this branch: what
      // lies before it is not searched.
      continue;
    }
    std::vector<const Node*> before;
    for (const auto& edge : workflow.edges) {
      if (edge.to_node != id) continue;
      if (const Node* from = engine::find_node(workflow, edge.from_node)) before.push_back(from);
    }
    const bool any_holder = std::any_of(before.begin(), before.end(), [](const Node* n) {
      return n->kind == NodeKind::Account || n->kind == NodeKind::Service;
    });
    // As soon as one account or service node feeds this node, the other sources are dropped at
    // this level, so an account attached directly wins over one further back along the flow.
    if (any_holder) {
      std::erase_if(before, [](const Node* n) {
        return n->kind != NodeKind::Account && n->kind != NodeKind::Service;
      });
    }
    // Sorting by id makes the choice independent of the order in which the links were stored.
    std::sort(before.begin(), before.end(),
              [](const Node* a, const Node* b) { return a->id < b->id; });
    for (const Node* n : before) walk.push_back(n->id);
  }
  return nullptr;
}

// Picks the article by the first letter, as in "a Google account". "X" is the exception, because
// it is spoken with a vowel at the start. Just capital vowels are looked for, so a name in lower
// case gets "a".
std::string_view article_for(std::string_view service_name) {
  if (service_name == "X") return "an";
  if (!service_name.empty() &&
      std::string_view("AEIOU").find(service_name.front()) != std::string_view::npos)
    return "an";
  return "a";
}

// Gathers the lacking scopes of all steps under one entry per account: if one step lacks s1 and
// another s1 and s2, the entry ends up with s1, s2. The service id comes from the step that
// created the entry.
void add_missing_scopes(std::vector<MissingAccess>& missing, const AccountSummary& account,
                        const std::string& service_id, const std::vector<std::string>& scopes) {
  auto entry = std::find_if(missing.begin(), missing.end(),
                            [&](const MissingAccess& m) { return m.account_id == account.id; });
  if (entry == missing.end()) {
    missing.push_back(MissingAccess{account.id, service_id, account.email, {}});
    // push_back may move the elements and leaves the old end iterator invalid, so `entry` is set
    // anew before its scopes are touched.
    entry = std::prev(missing.end());
  }
  for (const auto& scope : scopes)
    if (std::find(entry->scopes.begin(), entry->scopes.end(), scope) == entry->scopes.end())
      entry->scopes.push_back(scope);
}

// Step 9: steps without a usable account, and the accounts that must still grant scopes.
std::vector<std::string> account_problems(const registry::Registry& registry,
                                          const Workflow& workflow,
                                          const std::vector<AccountSummary>& accounts,
                                          std::vector<MissingAccess>& missing) {
  std::vector<std::string> problems;
  // Several steps can depend on one account node; remembering its id gives one sentence for that
  // node, worded for the first step that led to it.
  std::set<std::string> told_account_nodes;
  for (const auto& node : workflow.nodes) {
    const NodeType* type = registry::find_type(registry, node.type_id);
    // Steps whose type asks for no scopes need no account. Unknown types are passed over here
    // because check_nodes reports the ones that run.
    if (!type || type->scopes.empty()) continue;
    const std::string_view step = type->name;
    const std::string service_id = service_id_of(*type);
    const std::string service_name = service_name_of(service_id);

    // A step with an account set gets at most one sentence, from the first check that fails: the
    // account exists, it has the right client, it covers the scopes. Each check relies on the ones
    // before it.
    if (const auto set = engine::step_account(registry, workflow, node.id)) {
      const std::string picked = auth::pick_account_for_step(*type, node.config, *set, accounts);
      const auto account = std::find_if(accounts.begin(), accounts.end(),
                                        [&](const AccountSummary& a) { return a.id == picked; });
      if (account == accounts.end()) {
        problems.push_back(fmt::format("{}: its account was signed out. Choose an account.", step));
        continue;
      }
      if (type->needs_own_client && !account->own_client) {
        problems.push_back(fmt::format(
            "{}: needs an account signed in with your own Google client ({} used Talvick's). "
            "Sign in with your client in Accounts → Google and choose that account in its "
            "settings, or use the email-account version.",
            step, account->email));
        continue;
      }
      std::vector<std::string> lacking;
      // The scopes needed depend on the node's settings and not on the type alone, so changing a
      // setting can make an account insufficient that was enough before.
      for (auto& scope : auth::step_needed_scopes(*type, node.config))
        if (!auth::scope_covered(account->scopes, scope)) lacking.push_back(std::move(scope));
      if (!lacking.empty()) {
        problems.push_back(fmt::format("{}: {} hasn't allowed this yet. Click \"Allow in {}\".",
                                       step, account->email, service_name));
        // Recorded beside the sentence so that the caller has the account and the exact scopes to
        // ask for, without having to read them out of the text.
        add_missing_scopes(missing, *account, service_id, lacking);
      }
      continue;
    }

    if (const Node* holder = account_node_before(registry, workflow, node, service_id)) {
      if (const NodeType* holder_type = registry::find_type(registry, holder->type_id)) {
        if (told_account_nodes.insert(holder->id).second)
          problems.push_back(
              fmt::format("{}: choose the account on its “{}” node.", step, holder_type->name));
        // Also skips the general advice when this account node was already mentioned, so later
        // steps behind it add nothing.
        continue;
      }
    }
    if (node.kind == NodeKind::Trigger) {
      // The label is a view, either into the type's data or into `service_name`, which lives until
      // the end of this turn of the loop.
      const std::string_view label =
          type->inputs.empty() ? std::string_view(service_name) : type->inputs.front().label;
      const std::string_view article = article_for(service_name);
      // Avoids naming the same thing twice. For Google with a first input labelled "Gmail" the
      // other branch gives "a Google account's Gmail"; a label equal to the service name leaves
      // just "a Google account".
      if (label == service_name) {
        problems.push_back(
            fmt::format("{}: connect it to {} {} account.", step, article, service_name));
      } else {
        problems.push_back(fmt::format("{}: connect it to {} {} account's {}.", step, article,
                                       service_name, label));
      }
    } else {
      // Decided by the scope text alone: one scope containing "/gmail." is enough, and a bare
      // "gmail.send" without the slash does not match.
      const bool sends_mail = std::any_of(
          type->scopes.begin(), type->scopes.end(),
          [](std::string_view s) { return s.find("/gmail.") != std::string_view::npos; });
      problems.push_back(
          sends_mail
              ? fmt::format(
                    "{}: choose who it sends as in its settings, or put it after a Gmail trigger.",
                    step)
              : fmt::format(
                    "{}: choose its account in its settings, or put it after a trigger that has "
                    "one.",
                    step));
    }
  }
  return problems;
}

// The process-wide slot of the MCP client's check.
struct McpSlot {
  std::mutex mutex;
  McpStepProblems problems;
};

McpSlot& mcp_slot() {
  // Built on the first call, which C++ guarantees to happen once even when several threads arrive
  // together.
  static McpSlot slot;
  return slot;
}

std::vector<std::string> mcp_problems(const std::vector<Node>& nodes) {
  McpStepProblems check;
  {
    auto& slot = mcp_slot();
    std::lock_guard lock(slot.mutex);
    // The check is copied, so a call already under way finishes with the old one even if
    // set_mcp_step_problems replaces it meanwhile.
    check = slot.problems;
  }
  // Called outside the slot's lock: the check takes the store lock for its look-up.
  if (!check) return {};
  return check(nodes);
}

}  // namespace

// Replaces the check for the whole process. Passing an empty one turns the MCP check off, since
// mcp_problems then returns no sentences.
void set_mcp_step_problems(McpStepProblems problems) {
  auto& slot = mcp_slot();
  std::lock_guard lock(slot.mutex);
  slot.problems = std::move(problems);
}

Readiness readiness_check(const registry::Registry& registry, const Workflow& workflow,
                          const std::vector<AccountSummary>& accounts) {
  Readiness result;
  auto& problems = result.problems;
  // A pipeline whose stored steps didn't read is shown without them: the checks of an empty
  // pipeline would only mislead.
  if (workflow.graph_problem) {
    problems.push_back(store::unreadable_graph_message(*workflow.graph_problem));
    return result;
  }
  check_nodes(registry, workflow, problems);
  for (auto& text : proposal::restricted_flow_problems(registry, workflow))
    problems.push_back(std::move(text));
  if (auto loop = loop_problem(registry, workflow)) problems.push_back(std::move(*loop));
  // Covers the sentences gathered so far, such as two nodes of the same unknown type. The ones
  // added below are not compared with these.
  keep_first_of_equal(problems);

  for (auto& text : mcp_problems(workflow.nodes)) problems.push_back(std::move(text));
  for (auto& text : push_follow_up_problems(registry, workflow))
    problems.push_back(std::move(text));
  // The offline state is read here and handed over as a value, so the function itself depends on
  // nothing but its arguments.
  if (auto offline = local_ai_offline_problem(registry, workflow.nodes, ai::local_ai_offline()))
    problems.push_back(std::move(*offline));
  // Fills result.missing_access as well as returning sentences, so the two describe the same
  // accounts.
  for (auto& text : account_problems(registry, workflow, accounts, result.missing_access))
    problems.push_back(std::move(text));
  return result;
}

std::vector<std::string> pipeline_problems(engine::Pipelines& p, const Workflow& workflow) {
  // The catalog the pipelines were started with: the process-wide one, unless a test started
  // them with its own.
  const registry::Registry& catalog = engine::pipelines_catalog(p);
  return pipeline_problems(p, catalog, workflow);
}

std::vector<std::string> pipeline_problems(engine::Pipelines& p, const registry::Registry& registry,
                                           const Workflow& workflow) {
  // Keeps just the sentences; a caller that needs the missing scopes has to use readiness_check.
  return readiness_check(registry, workflow, account_summaries(p)).problems;
}

std::optional<std::string> local_ai_offline_problem(const registry::Registry& registry,
                                                    const std::vector<Node>& nodes, bool offline) {
  if (!offline) return std::nullopt;
  // One sentence stands for the whole pipeline, however many steps need local AI. Nodes of unknown
  // types don't count.
  const bool needs_local_ai = std::any_of(nodes.begin(), nodes.end(), [&](const Node& node) {
    const NodeType* type = registry::find_type(registry, node.type_id);
    return type && engine::uses_local_ai(*type);
  });
  if (!needs_local_ai) return std::nullopt;
  return "It needs Ollama, which is set to Offline: set Ollama back to Online on its node in This "
         "computer.";
}

std::vector<AccountSummary> account_summaries(engine::Pipelines& p) {
  if (!p.store) return {};
  auto listed = auth::list_accounts(*p.store);
  // A failed listing gives the same empty list as having no accounts, so callers can't tell the
  // two apart.
  if (!listed) return {};
  return std::move(*listed);
}

// Maps node ids to account ids using the same scope test and the same pick as account_problems, so
// both speak of the same account. Steps without scopes or without an account set have no entry.
std::map<std::string, std::string> node_accounts(const registry::Registry& registry,
                                                 const Workflow& workflow,
                                                 const std::vector<AccountSummary>& accounts) {
  std::map<std::string, std::string> chosen;
  for (const auto& node : workflow.nodes) {
    const NodeType* type = registry::find_type(registry, node.type_id);
    if (!type || type->scopes.empty()) continue;
    const auto set = engine::step_account(registry, workflow, node.id);
    if (!set) continue;
    // The picked id is not looked up in `accounts` here; that check belongs to account_problems.
    chosen[node.id] = auth::pick_account_for_step(*type, node.config, *set, accounts);
  }
  return chosen;
}

// Joins the sentences into one line: "A." and "B." give "A. B.", and an empty list gives an empty
// text.
std::string joined_problems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace talvick::pipelines::service
