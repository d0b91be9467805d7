/*
 * Tests one step of a pipeline on request and works out an input to offer for it. Both commands at
 * the end normalise the given workflow, take the local AI's turn if the work needs it, and run the
 * engine inside on_worker, so an exception becomes an error result. The turn is owned by an object
 * on the command's stack, while its number sits in a thread-local slot, so the engine has to be
 * called on the command's own thread. The sample input falls from recorded history to a tested
 * branch and then to example values, with a note that says why real values ended.
 */
#include "pipelines/service/testing.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "pipelines/engine/run_data.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/service/history.h"
#include "pipelines/service/normalize.h"
#include "pipelines/store/document.h"
#include "pipelines/store/store.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using registry::NodeType;
using store::NodeKind;

// The calling thread's granted local-AI turn.
thread_local std::optional<std::uint64_t> held_ticket;

// Compared as exact type ids. A trigger that reads the computer's sample has to be listed here, or
// its test runs without waiting for a fresh one.
constexpr std::array<std::string_view, 4> kSampleReaders = {
    "local.cpu.high", "local.machine.use", "local.app.opened", "local.connections.new"};

constexpr std::string_view kNoAnswerInTests = "A test doesn't get its answer.";
// This text and the next begin with a space because they are appended directly to a sentence that
// as_sentence has closed.
constexpr std::string_view kExampleFromThere = " So example values stand in from there on.";
constexpr std::string_view kExampleBefore =
    " So these are example values for what the step before hands on.";

// A snapshot that is no object, or has no numeric timestamp, gives no value, and the wait below
// then treats it as not fresh.
std::optional<core::Millis> taken_at(const engine::Snapshot& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  auto it = snapshot.find("timestampMs");
  if (it == snapshot.end() || !it->is_number()) return std::nullopt;
  return it->get<core::Millis>();
}

// The fields the step can use from the steps wired into it.
std::optional<registry::FieldsIn> fields_available_to_step(WorkflowIndex& index,
                                                           std::string_view node_id) {
  const auto inputs = registry::inputs_of(index, node_id);
  // Having no inputs gives no value at all, which the caller answers with {}; inputs that document
  // no fields still go on to fields_in.
  if (inputs.empty()) return std::nullopt;
  return registry::fields_in(index, inputs, "");
}

// Null for a step that isn't in the workflow as well as for a type the registry doesn't know, so
// callers check the pointer before using it.
const NodeType* type_of(const registry::Registry& registry, const store::Workflow& workflow,
                        std::string_view node_id) {
  const store::Node* node = engine::find_node(workflow, node_id);
  return node ? registry::find_type(registry, node->type_id) : nullptr;
}

// Looks at the plain edges, so a link from a step of unknown type counts here although the index
// leaves it out.
bool has_link_into(const store::Workflow& workflow, std::string_view node_id) {
  return std::any_of(workflow.edges.begin(), workflow.edges.end(),
                     [&](const store::Edge& e) { return e.to_node == node_id; });
}

// The one blocking piece of a command, with the failure of a step that threw as its text.
template <class F>
core::Result<std::invoke_result_t<F>> on_worker(F&& work) {
  // The work runs on the calling thread, which keeps the thread-local ticket visible to it. A step
  // that throws "bad input" comes back as the error "The test stopped unexpectedly: bad input".
  try {
    return work();
  } catch (const std::exception& e) {
    return core::fail(std::string("The test stopped unexpectedly: ") + e.what());
  } catch (...) {
    return core::fail(std::string("The test stopped unexpectedly."));
  }
}

// Holds the local AI's turn for the length of a command, finished however it ends.
class TurnForCommand {
 public:
  // May block here until the queue grants the turn. With NeedsLocalAi::No the ticket stays empty
  // and the destructor has nothing to finish.
  TurnForCommand(ai::Ai& ai, NeedsLocalAi needs) : ai_(ai), ticket_(take_test_ai_turn(ai, needs)) {}
  ~TurnForCommand() {
    if (ticket_) finish_ai_turn(ai_, std::move(*ticket_));
  }
  // A copy would be a second owner finishing the same turn.
  TurnForCommand(const TurnForCommand&) = delete;
  TurnForCommand& operator=(const TurnForCommand&) = delete;
  [[nodiscard]] const std::optional<AiTicket>& ticket() const { return ticket_; }

 private:
  // Kept by reference, so the Ai has to outlive this object.
  ai::Ai& ai_;
  std::optional<AiTicket> ticket_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The local AI's turn

bool uses_local_ai(const registry::Registry& registry, const store::Workflow& workflow,
                   std::string_view node_id, Upstream upstream) {
  if (upstream == Upstream::No) {
    const NodeType* type = type_of(registry, workflow, node_id);
    return type && engine::uses_local_ai(*type);
  }
  for (const auto& id : store::upstream_nodes(workflow.edges, node_id)) {
    // Links that form a loop lead back to the step itself: with l to k and k to l, asking about l
    // meets l again, and it must not count as a step before itself.
    if (id == node_id) continue;
    const NodeType* type = type_of(registry, workflow, id);
    if (type && engine::uses_local_ai(*type)) return true;
  }
  return false;
}

std::optional<AiTicket> take_test_ai_turn(ai::Ai& ai, NeedsLocalAi needs) {
  if (needs == NeedsLocalAi::No) return std::nullopt;
  // The commands run on the blocking pool, so the wait blocks this thread, as long as the queue
  // takes.
  return ai.queue->wait_for_turn_blocking(std::string(kTestTurnLabel));
}

// The ticket is taken by value, so a caller moves it in and gives up the turn with it.
void finish_ai_turn(ai::Ai& /*ai*/, AiTicket ticket) { ai::finish_ai_turn(std::move(ticket)); }

// Reads the calling thread's slot, so work handed to another thread doesn't see this ticket.
std::optional<std::uint64_t> held_ai_ticket() { return held_ticket; }

// Stores just the number. The ticket stays with the caller, who has to keep it alive while the
// slot names it.
HeldAiTurn::HeldAiTurn(const std::optional<AiTicket>& ticket)
    : HeldAiTurn(ticket ? std::optional<std::uint64_t>(ticket->number()) : std::nullopt) {}

// The old content is saved in the initialiser, before the body overwrites the slot; this is what
// lets scopes nest.
HeldAiTurn::HeldAiTurn(std::optional<std::uint64_t> ticket_number) : previous_(held_ticket) {
  held_ticket = ticket_number;
}

// Nested objects have to end in reverse order and on the thread that made them, or the slot is
// left with the wrong number.
HeldAiTurn::~HeldAiTurn() { held_ticket = previous_; }

// ---------------------------------------------------------------------------------------------
// A fresh sample of the computer

bool reads_computer_sample(std::string_view type_id) {
  return std::find(kSampleReaders.begin(), kSampleReaders.end(), type_id) != kSampleReaders.end();
}

engine::SnapshotRef await_fresh_snapshot(engine::PipelineHost& host, core::Clock& clock) {
  // The program's sampler answers for itself (it is asked for a sample at once).
  if (auto fresh = host.fresh_snapshot()) return *fresh;
  // The monotonic clock limits the wait, so a change of the wall clock can't stretch it. The wall
  // clock is used below because it is compared with the sample's timestamp.
  const core::Millis start = clock.monotonic_ms();
  while (true) {
    engine::SnapshotRef newest = host.current_snapshot();
    if (newest) {
      // With now at 100000, a timestamp of 95000 still counts as fresh and 94999 doesn't. A
      // timestamp later than now passes too.
      if (auto at = taken_at(*newest); at && *at >= clock.now_ms() - kFreshSnapshotMs)
        return newest;
    }
    // Checked after a look and before the sleep, so there is at least one look. What is returned
    // here can be an old sample or null.
    if (clock.monotonic_ms() - start >= kSnapshotWaitMs) return newest;
    clock.sleep_for(kSnapshotPollMs);
  }
}

// ---------------------------------------------------------------------------------------------
// The index of a pipeline's steps

WorkflowIndex index_workflow_nodes(const registry::Registry& registry,
                                   const store::Workflow& workflow) {
  // The index carries a memo that look-ups write into, which is why fields_available_to_step takes
  // it by mutable reference.
  return registry::build_field_flow(registry, workflow);
}

void fields_in_json(registry::JsonTextWriter& w, std::string_view key,
                    const std::optional<registry::FieldsIn>& in) {
  // The key is written before the check, so the member appears in both cases, as null or as an
  // object.
  w.key(key);
  if (!in) {
    w.null();
    return;
  }
  const auto texts = [&](std::string_view name, const std::vector<std::string>& list) {
    w.key(name);
    w.begin_array();
    for (const auto& text : list) w.string(text);
    w.end_array();
  };
  w.begin_object();
  texts("from", in->from);
  texts("names", in->names);
  w.member("prefix", in->prefix);
  registry::output_field_json(w, "fields", in->fields);
  // Unlike the four members above, which are written in every case, "more" and "only" are left out
  // when they hold nothing.
  if (in->more) w.member("more", *in->more);
  if (!in->only.empty()) {
    w.key("only");
    w.begin_array();
    for (const auto& only : in->only) {
      w.begin_object();
      w.member("from", only.from);
      w.member("name", only.name);
      registry::output_field_json(w, "fields", only.fields);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

std::vector<std::string> pipelines_using_list(const std::vector<store::Workflow>& workflows,
                                              std::string_view list_id) {
  std::vector<std::string> names;
  for (const auto& workflow : workflows) {
    // One matching step is enough, so a pipeline with several of them is named once.
    const bool sends = std::any_of(
        workflow.nodes.begin(), workflow.nodes.end(), [&](const store::Node& node) {
          const Json& s = node.config;
          if (!s.is_object()) return false;
          auto send_to = s.find("sendTo");
          auto list = s.find("list");
          // Both settings have to match: a list id left beside "sendTo" "address" doesn't count.
          // The is_string check has to stand before get_ref, which throws on another type.
          return send_to != s.end() && *send_to == "list" && list != s.end() &&
                 list->is_string() && list->get_ref<const std::string&>() == list_id;
        });
    if (sends) names.push_back(workflow.name);
  }
  return names;
}

// ---------------------------------------------------------------------------------------------
// The sample input

core::OrderedJson sample_input_json(const SampleInput& sample) {
  // Ordered JSON writes keys in the order they are added, so moving these lines changes the text
  // of the answer.
  core::OrderedJson o = core::OrderedJson::object();
  o["input"] = core::OrderedJson(sample.input);
  o["source"] = sample.source;
  if (sample.note) o["note"] = *sample.note;
  o["hasHistory"] = sample.has_history;
  o["canSample"] = sample.can_sample;
  o["example"] = core::OrderedJson(sample.example);
  return o;
}

// The values go by position: input, source, note, has_history, can_sample, example. A member added
// in the middle of SampleInput shifts them.
SampleInput trigger_sample_input() { return {nullptr, "trigger", std::nullopt, false, false, nullptr}; }

std::string as_sentence(std::string_view text) {
  std::string out(store::trim_unicode_space(text));
  // Text that is empty after trimming skips the check, since back() needs at least one character,
  // and comes out as a lone full stop.
  if (!out.empty()) {
    const char last = out.back();
    if (last == '.' || last == '!' || last == '?' || last == ')') return out;
  }
  return out + ".";
}

Json example_input_for_step(const registry::Registry& registry, const store::Workflow& workflow,
                            std::string_view node_id, std::int64_t now_ms) {
  WorkflowIndex index = index_workflow_nodes(registry, workflow);
  auto type = index.types.find(node_id);
  // A merging step takes a list, so the answer is an array even with one link or none.
  if (type != index.types.end() && type->second->merges_inputs) {
    Json items = Json::array();
    for (const auto& edge : workflow.edges) {
      if (edge.to_node != node_id) continue;
      auto fields = engine::fields_from_step(index, edge.from_node);
      // A step the index doesn't know is skipped, and the links after it still count.
      if (!fields) continue;
      // A known step without documented fields ends the list instead. With links from t, q and k,
      // where q documents nothing, the list holds t's item alone.
      if (fields->empty()) break;
      items.push_back(engine::sample_item_from_fields(*fields, now_ms));
    }
    return items;
  }
  auto in = fields_available_to_step(index, node_id);
  if (!in) return Json::object();
  std::vector<registry::OutputField> fields = in->fields;
  // Extra fields are added for the first input step only, so the item resembles what one step
  // hands on rather than a mix of several.
  if (!in->from.empty()) {
    auto only = std::find_if(in->only.begin(), in->only.end(),
                             [&](const registry::FieldsOnlyIn& o) { return o.from == in->from[0]; });
    if (only != in->only.end()) fields.insert(fields.end(), only->fields.begin(), only->fields.end());
  }
  Json item = engine::sample_item_from_fields(fields, now_ms);
  // The first input step alone decides on the "sample" mark. Items in a merging step's list are
  // built above and don't get it.
  if (!in->from.empty()) {
    auto first = index.types.find(in->from[0]);
    if (first != index.types.end() && first->second->kind == NodeKind::Trigger)
      item["sample"] = true;
  }
  return item;
}

Json sample_step_output(const TestContext& context, const store::Workflow& workflow,
                        std::string_view node_id, const Json& input,
                        std::optional<std::string>& note) {
  store::StepLog log = engine::test_node(context, workflow, node_id, input, ReadForReal::No,
                                         ExampleAnswer::No);
  const NodeType* type = type_of(context.registry, workflow, node_id);
  const store::Node* node = engine::find_node(workflow, node_id);
  const Json settings = node ? node->config : Json::object();
  // Three outcomes are told apart: the engine already put in an example, so its output goes on and
  // the reason is noted; the step left a note instead of an answer, so its type's sample output
  // replaces it; or the output goes on to the check below.
  if (log.example) {
    if (!note) note = log.name + ": " + log.example->why;
  } else if (auto stop = engine::note_of_item(log)) {
    // The note is shared by the whole chain and names the first step where real values ended, so a
    // later step must not overwrite it.
    if (!note) note = log.name + ": " + *stop;
    return type ? engine::node_sample_output(*type, settings, input, context.clock.now_ms())
                : Json::object();
  }
  Json value = std::move(log.output);
  // Such a step may only describe what it would send. The check of type comes first and also
  // covers the use of *type below.
  const bool described_only =
      type && (type->kind == NodeKind::Ai || type->type_id == "mcp.tool") && value.is_object() &&
      (value.contains("wouldSend") || value.contains("dryRun"));
  if (described_only) {
    // Kept for comparison, so that a note is made only if the sample output changed something,
    // such as an empty "answer" that became "An example answer".
    const Json before = value;
    engine::merge_object_values(
        value, engine::node_sample_output(*type, settings, input, context.clock.now_ms()));
    if (!engine::json_values_equal(before, value) && !note)
      note = log.name + ": " + std::string(kNoAnswerInTests);
  }
  return value;
}

std::expected<BranchSample, std::string> sample_by_running_branch(const TestContext& context,
                                                                  const store::Workflow& workflow,
                                                                  std::string_view node_id) {
  const NodeType* type = type_of(context.registry, workflow, node_id);
  std::vector<const store::Edge*> links;
  for (const auto& edge : workflow.edges)
    if (edge.to_node == node_id) links.push_back(&edge);
  // A merging step with fewer than two links goes through the single path below, and its input is
  // then not wrapped in a list.
  if (type && type->merges_inputs && links.size() >= 2) {
    BranchSample merged{Json::array(), std::nullopt};
    for (const store::Edge* link : links) {
      // The recursion gives the input of the linked step, which is then tested itself to get what
      // it hands on. A step that two branches share is tested once for each of them.
      auto branch = sample_by_running_branch(context, workflow, link->from_node);
      // One branch that can't be run fails the whole, so the list never lacks an item for one of
      // the links.
      if (!branch) return branch;
      // Taken over before the linked step is tested, because this note comes from further up the
      // branch.
      if (!merged.note) merged.note = branch->note;
      merged.value.push_back(
          sample_step_output(context, workflow, link->from_node, branch->value, merged.note));
    }
    return merged;
  }
  auto path = engine::check_test_input(workflow, node_id);
  if (auto* sentence = std::get_if<std::string>(&path)) return std::unexpected(*sentence);
  const auto& ids = std::get<std::vector<std::string>>(path);
  BranchSample sample{nullptr, std::nullopt};
  // The path ends with the step itself, so the loop stops one short. For t, f, k it tests t with
  // null, then f with t's output, and the result is k's input. Writing i + 1 avoids the wrap-round
  // of size() - 1 on an empty list.
  for (std::size_t i = 0; i + 1 < ids.size(); ++i)
    sample.value = sample_step_output(context, workflow, ids[i], sample.value, sample.note);
  return sample;
}

SampleInput choose_sample_input(const TestContext& context, const store::Workflow& workflow,
                                std::string_view node_id, const std::optional<Json>& history,
                                const std::optional<std::string>& prefer) {
  SampleInput out;
  // The example goes out beside the chosen input, whatever the source turns out to be.
  out.example = example_input_for_step(context.registry, workflow, node_id, context.clock.now_ms());
  out.can_sample = has_link_into(workflow, node_id);
  out.has_history = history.has_value();
  if (prefer == "example" && out.can_sample) {
    out.input = out.example;
    out.source = "example";
    return out;
  }
  // A preference for "history" without a record falls through to the branch test, and so does a
  // word that is neither "history" nor "example".
  if (history && (!prefer || prefer == "history")) {
    out.input = *history;
    out.source = "history";
    return out;
  }
  auto branch = sample_by_running_branch(context, workflow, node_id);
  // No note means real output all the way down. With a note the value may still hold real parts,
  // but the source is given as "example".
  if (branch && !branch->note) {
    out.input = std::move(branch->value);
    out.source = "sample";
  } else if (branch) {
    out.input = std::move(branch->value);
    out.source = "example";
    out.note = as_sentence(*branch->note) + std::string(kExampleFromThere);
  } else if (out.can_sample) {
    out.input =
        example_input_for_step(context.registry, workflow, node_id, context.clock.now_ms());
    out.source = "example";
    out.note = as_sentence(branch.error()) + std::string(kExampleBefore);
  } else {
    out.input = Json::object();
    out.source = "none";
    out.note = branch.error();
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The commands' work

core::Result<core::OrderedJson> test_pipeline_node(engine::Pipelines& p, ai::Ai& ai,
                                                   TestRequest request, core::Clock& clock) {
  const registry::Registry& registry = engine::pipelines_catalog(p);
  store::Workflow workflow = TRY(normalize_workflow(registry, std::move(request.workflow)));
  // Points into the local workflow, which therefore has to stay unchanged while the pointer is in
  // use.
  const store::Node* node = engine::find_node(workflow, request.node_id);
  // These triggers read the latest sample themselves; what comes back is not needed here.
  if (node && reads_computer_sample(node->type_id) && p.host)
    (void)await_fresh_snapshot(*p.host, clock);

  // Only this step is run, so the steps before it don't matter here.
  const NeedsLocalAi needs = uses_local_ai(registry, workflow, request.node_id, Upstream::No)
                                 ? NeedsLocalAi::Yes
                                 : NeedsLocalAi::No;
  // Taken after the wait for a sample, so the queue isn't held up by it. It outlives the
  // HeldAiTurn inside the work, so the slot is restored before the turn is handed on.
  TurnForCommand turn(ai, needs);
  auto log = on_worker([&] {
    TestContext context{registry, p.host, clock};
    HeldAiTurn held(turn.ticket());
    return engine::test_node(context, workflow, request.node_id, request.input,
                             request.read_for_real, request.example_answer);
  });
  // Reached when the work threw; a step that merely fails is told in its log.
  if (!log) return std::unexpected(std::move(log).error());
  return store::step_log_json(*log);
}

core::Result<core::OrderedJson> pipeline_sample_input(engine::Pipelines& p, ai::Ai& ai,
                                                      store::Workflow given,
                                                      std::string_view node_id,
                                                      const std::optional<std::string>& prefer,
                                                      core::Clock& clock) {
  const registry::Registry& registry = engine::pipelines_catalog(p);
  store::Workflow workflow = TRY(normalize_workflow(registry, std::move(given)));
  const store::Node* node = engine::find_node(workflow, node_id);
  // A trigger takes no input, so it is answered before the store or the queue is touched.
  if (node && node->kind == NodeKind::Trigger) return sample_input_json(trigger_sample_input());

  // Without the run history the other sources still serve, so its failures are not reported.
  std::optional<Json> history;
  if (p.store) {
    // The lock ends with this block, so it isn't held while the command waits for the AI or tests
    // a branch.
    if (auto locked = store::try_lock_open_store(*p.store)) {
      auto found = latest_step_input(**locked, workflow.id, node_id);
      if (found) history = std::move(*found);
    }
  }

  const bool can_sample = has_link_into(workflow, node_id);
  // This condition and the next mirror the early returns of choose_sample_input and have to change
  // along with them. Otherwise a branch would be tested without a turn, or the command would wait
  // for a turn it doesn't use.
  const bool history_serves = history && (!prefer || prefer == "history");
  const bool example_serves = prefer == "example" && can_sample;
  const NeedsLocalAi needs =
      !history_serves && !example_serves &&
              uses_local_ai(registry, workflow, node_id, Upstream::Yes)
          ? NeedsLocalAi::Yes
          : NeedsLocalAi::No;
  TurnForCommand turn(ai, needs);
  auto sample = on_worker([&] {
    TestContext context{registry, p.host, clock};
    HeldAiTurn held(turn.ticket());
    return choose_sample_input(context, workflow, node_id, history, prefer);
  });
  if (!sample) return std::unexpected(std::move(sample).error());
  return sample_input_json(*sample);
}

}  // namespace talvick::pipelines::service
