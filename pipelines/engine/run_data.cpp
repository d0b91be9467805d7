/*
 * Walks a pipeline's graph to answer questions about its steps, and makes copies of run data with
 * hidden values replaced. Forward walks go through downstream_nodes, while step_account follows
 * the edges backward; both turn ids into nodes with find_node. The redaction functions work from
 * one list of hidden texts that the caller owns: hide_made_texts extends it, and redact_text and
 * redact_value apply it, so a text has to be in the list before the data that holds it is copied.
 * The only state kept here is the per-thread CurrentStep slot.
 */
#include "pipelines/engine/run_data.h"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_set>
#include <utility>

#include "pipelines/engine/host.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::engine {

using core::Json;
using store::Node;
using store::NodeKind;
using store::Workflow;

// The pointer goes into the workflow's own node list, so it is good only while that workflow lives
// and its nodes are not added to or removed.
const Node* find_node(const Workflow& workflow, std::string_view id) {
  for (const auto& node : workflow.nodes)
    if (node.id == id) return &node;
  return nullptr;
}

std::vector<const Node*> downstream_nodes(const Workflow& workflow, std::string_view node_id) {
  std::vector<const Node*> out;
  for (const auto& edge : workflow.edges) {
    if (edge.from_node != node_id) continue;
    const Node* target = find_node(workflow, edge.to_node);
    // Comparing pointers is enough to drop repeats, because find_node gives the same node for the
    // same id.
    if (target && std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
  }
  return out;
}

namespace {

// The provider a step's account must belong to: the type's own, else its category when it asks
// for OAuth scopes, else none.
std::optional<std::string_view> type_provider(const registry::NodeType* type) {
  if (!type) return std::nullopt;
  if (type->provider) return *type->provider;
  if (!type->scopes.empty()) return type->category;
  return std::nullopt;
}

// Case, underscores and hyphens are ignored and a word may sit anywhere in the key: "API_Key"
// becomes "apikey" and matches, and so does "maxTokens", which contains "token". Only ASCII
// letters are lowered.
bool secret_looking_key(std::string_view key) {
  std::string normal;
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    normal.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static constexpr std::array<std::string_view, 6> words = {"password", "passwd", "secret",
                                                            "token",    "apikey", "authorization"};
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return normal.find(w) != std::string::npos; });
}

// These are compared with the whole key, case included: "docText" is a content field, "doctext" is
// not.
constexpr std::array<std::string_view, 18> kContentKeys = {
    "text",    "body",    "html",    "note",     "diff",       "notes",
    "reply",   "quoted",  "answer",  "snippet",  "content",    "docText",
    "summary", "message", "fullText", "transcript", "htmlContent", "description"};

}  // namespace

// Walks backward breadth first, so an account fewer edges away is found before a farther one. The
// step itself is the first node looked at, which is how its own account wins.
std::optional<std::string> step_account(const registry::Registry& registry,
                                        const Workflow& workflow, std::string_view node_id) {
  const Node* step = find_node(workflow, node_id);
  if (!step) return std::nullopt;
  const auto provider = type_provider(registry::find_type(registry, step->type_id));

  std::deque<std::string> queue{std::string(node_id)};
  std::unordered_set<std::string> visited;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    // Pipelines may loop or join, so an id can be queued more than once; without this check a loop
    // would never end.
    if (!visited.insert(id).second) continue;
    const Node* node = find_node(workflow, id);
    if (!node) return std::nullopt;
    if (node->account_ref) {
      const registry::NodeType* type = registry::find_type(registry, node->type_id);
      const auto node_provider = type_provider(type);
      // Another node's account is passed over only when both providers are known and differ; the
      // walk then goes on behind that node. A step without a provider takes the first account it
      // meets.
      if (node == step || !provider || !type || !node_provider || *node_provider == *provider)
        return node->account_ref;
    }
    if (node->kind == NodeKind::Account) continue;
    std::vector<std::pair<bool, std::string>> before;
    for (const auto& edge : workflow.edges) {
      if (edge.to_node != id) continue;
      const Node* from = find_node(workflow, edge.from_node);
      if (!from) continue;
      const bool regular = from->kind != NodeKind::Account && from->kind != NodeKind::Service;
      before.emplace_back(regular, from->id);
    }
    // False sorts before true, so account and service nodes come first, then ids in text order.
    // The choice between equally near nodes therefore doesn't depend on the order of the edges.
    std::sort(before.begin(), before.end());
    const bool any_special =
        std::any_of(before.begin(), before.end(), [](const auto& p) { return !p.first; });
    // One account or service node among the direct predecessors is enough to leave the regular
    // ones out of the walk. With only regular predecessors, all of them are followed.
    for (auto& [regular, from] : before)
      if (!any_special || !regular) queue.push_back(std::move(from));
  }

  if (!provider) return std::nullopt;
  std::optional<std::string> agreed;
  for (const auto& node : workflow.nodes) {
    if (node.kind != NodeKind::Account || !node.account_ref) continue;
    const auto node_provider = type_provider(registry::find_type(registry, node.type_id));
    if (!node_provider || *node_provider != *provider) continue;
    // Two account nodes that both hold "a1" agree on it; "a1" and "a2" give none, since nothing
    // tells which one the step means.
    if (agreed && *agreed != *node.account_ref) return std::nullopt;
    agreed = node.account_ref;
  }
  return agreed;
}

std::optional<std::string> choose_step_account(PipelineHost& host, const registry::NodeType& type,
                                               const Json& /*settings*/,
                                               const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto sign_ins = host.account_sign_ins(*id);
  // Every scope of the type must be granted. A type without scopes fits any account, so the given
  // one stays if the host lists it.
  const auto fits = [&](const AccountSummary& account) {
    return std::all_of(type.scopes.begin(), type.scopes.end(), [&](std::string_view scope) {
      return std::find(account.scopes.begin(), account.scopes.end(), scope) !=
             account.scopes.end();
    });
  };
  // The chosen account stays when it fits; otherwise the first sharing its sign-in that does.
  for (const auto& account : sign_ins)
    if (account.id == *id && fits(account)) return id;
  for (const auto& account : sign_ins)
    if (fits(account)) return account.id;
  // When no listed account fits, the given id comes back unchanged, so a result does not prove
  // that the scopes are there.
  return id;
}

std::string redact_text(std::string_view text, const std::vector<std::string>& hidden) {
  std::string current(text);
  auto hide = [&](std::string_view secret) { current = core::hide_secret(current, secret); };
  for (const auto& secret : hidden) {
    hide(secret);
    // Steps trim what they render (a copied line ends in a line break): the trimmed form is as
    // secret as the whole.
    std::string_view trimmed = store::trim_unicode_space(secret);
    // A hidden "token-1\n" also hides "token-1". A text of nothing but white space trims to empty
    // and is left out, and one that trimming doesn't change was already handled above.
    if (!trimmed.empty() && trimmed.size() != secret.size()) hide(trimmed);
  }
  return current;
}

void hide_made_texts(std::vector<std::string>& hidden, const std::vector<std::string>& made,
                     const std::vector<std::string>& made_without_hidden) {
  for (std::size_t i = 0; i < made.size(); ++i) {
    const std::string& text = made[i];
    // Texts are paired by position, so both lists must be made in the same order. With "alpha"
    // hidden, "alpha/x.txt" comes out differently from redacted sources and is added, while
    // "notes.txt" comes out the same and is skipped. A text with no partner counts as made from
    // something hidden.
    if (text.empty() || (i < made_without_hidden.size() && made_without_hidden[i] == text))
      continue;
    if (std::find(hidden.begin(), hidden.end(), text) == hidden.end()) hidden.push_back(text);
  }
}

Json redact_value(const Json& value, const std::vector<std::string>& hidden) {
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>(), hidden);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(redact_value(item, hidden));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The whole value goes, even an object, array or number. Null stays null, so stored data
      // still shows that nothing was set.
      if (secret_looking_key(it.key()) && !it.value().is_null()) {
        out[it.key()] = std::string(kHiddenText);
      } else {
        out[it.key()] = redact_value(it.value(), hidden);
      }
    }
    return out;
  }
  return value;
}

Json hide_content(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(hide_content(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const bool content =
          std::find(kContentKeys.begin(), kContentKeys.end(), it.key()) != kContentKeys.end();
      // Only a text directly under a content key is replaced here. An object under "body" is
      // walked instead, and its own keys decide: {"body": {"text": "hi", "id": "7"}} loses "hi"
      // and keeps "7".
      out[it.key()] = content && it.value().is_string() ? Json(std::string(kHiddenText))
                                                        : hide_content(it.value());
    }
    return out;
  }
  return value;
}

std::vector<const Node*> steps_after(const Workflow& workflow, std::string_view node_id,
                                     const std::vector<std::string>& ready,
                                     const std::unordered_set<std::string>& waiting,
                                     const std::set<std::string>& done) {
  std::vector<const Node*> out;
  for (const Node* next : downstream_nodes(workflow, node_id)) {
    if (done.contains(next->id)) continue;
    // Queued nodes are left to the second loop, which takes them only if items wait for them. This
    // also keeps a node from being listed by both loops.
    if (std::find(ready.begin(), ready.end(), next->id) != ready.end()) continue;
    out.push_back(next);
  }
  for (const auto& id : ready) {
    if (!waiting.contains(id)) continue;
    if (const Node* node = find_node(workflow, id)) out.push_back(node);
  }
  return out;
}

bool uses_local_ai(const registry::NodeType& type) {
  return type.kind == NodeKind::Ai && !type.sends_out;
}

std::vector<std::string> local_ai_steps_ahead(const registry::Registry& registry,
                                              const Workflow& workflow, std::string_view node_id,
                                              const std::vector<const Node*>& start,
                                              const std::set<std::string>& done) {
  std::vector<std::string> names;
  // Counting the current step as visited keeps a loop that leads back to it from naming it as
  // still ahead.
  std::unordered_set<std::string> visited{std::string(node_id)};
  std::deque<const Node*> queue(start.begin(), start.end());
  while (!queue.empty()) {
    const Node* node = queue.front();
    queue.pop_front();
    if (!visited.insert(node->id).second) continue;
    // A finished step isn't named, but the walk still goes through it, because unfinished steps
    // may lie behind it.
    if (!done.contains(node->id)) {
      const registry::NodeType* type = registry::find_type(registry, node->type_id);
      if (type && uses_local_ai(*type)) names.emplace_back(type->name);
    }
    for (const Node* next : downstream_nodes(workflow, node->id)) queue.push_back(next);
  }
  return names;
}

namespace {
// One slot per thread: a record set on one thread is not seen by work handed to another.
thread_local std::optional<CurrentStep> t_current_step;
}

std::optional<CurrentStep> current_step() { return t_current_step; }

// Scopes may nest: the inner one keeps the outer record and its destructor puts it back. An empty
// step hides the outer record meanwhile. Construction and destruction must happen on the same
// thread, in nested order.
ScopedCurrentStep::ScopedCurrentStep(std::optional<CurrentStep> step)
    : previous_(std::exchange(t_current_step, std::move(step))) {}
ScopedCurrentStep::~ScopedCurrentStep() { t_current_step = std::move(previous_); }

}  // namespace talvick::pipelines::engine
