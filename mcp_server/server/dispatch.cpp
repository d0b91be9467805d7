/*
 * Takes one tool call from an AI app through a fixed row of gates to the tool's body and turns
 * what comes back into a text result. Each gate can end the call with a refusal, and from the rate
 * limit on such an end is also logged through one shared helper. Calls run side by side as
 * coroutines and share call times, past declines, the pairing permit and the open questions
 * through the server context. After each wait on one of these or on a body, a cancellation check
 * ends a dropped call by exception before it can go further.
 */
#include "mcp_server/server/dispatch.h"

#include <atomic>

#include "ai/cloud_questions.h"
#include "ai/redaction.h"
#include "mcp_server/server/catalogue.h"

namespace talvick::mcp_server::server {

using namespace boost::asio::experimental::awaitable_operators;

using core::Json;

namespace {

// Null until set_tool_bodies runs. Each call loads its own shared_ptr, so a set that is replaced
// or cleared meanwhile stays alive until the calls using it have ended.
std::atomic<std::shared_ptr<const ToolBodies>> g_bodies;

ToolResult refusal(std::string text) { return {std::move(text), true}; }

// Throws when the call was dropped (its connection went away) during the last wait: a dropped
// call ends there and leaves no log entry.
asio::awaitable<void> unless_dropped() {
  // Asio keeps one cancellation state for a whole chain of awaiting coroutines, so this helper
  // sees the cancellation of the dispatcher that awaits it.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_compact(std::string_view tool) {
  return tool == "check_pipeline" || tool == "list_step_types" || tool == "step_type_detail" ||
         tool == "connected_services";
}

// Lists the exceptions, so a new Read tool is redacted unless it is named here. The two questions
// are independent: check_pipeline is both compact and redacted, list_step_types is compact only.
bool is_redacted(std::string_view tool) { return tool != "list_step_types" && tool != "step_type_detail"; }

}  // namespace

Json ToolResult::to_json() const {
  // The innermost braces hold two pairs that each start with a string, so they become one object,
  // and Json::array keeps the level around them a list of one item.
  return Json::object({{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}});
}

void set_tool_bodies(std::shared_ptr<const ToolBodies> bodies) { g_bodies.store(std::move(bodies)); }

gate::PairQuestion pairing_question(std::string client, std::string launcher) {
  gate::PairQuestion q;
  q.client = std::move(client);
  q.launcher = std::move(launcher);
  // A grant is all a Read tool is checked for later, so these lines have to cover whatever the
  // Read tools can return. A new kind of data there needs a line here; the tests expect five lines
  // here and two in excludes.
  q.covers = {
      "App names with their CPU, memory, disk and network numbers, now and over the last day",
      "This computer's CPU, memory and GPUs",
      "Your pipelines' names and whether their last run worked",
      "The kinds of steps Talvick has, and checking pipelines it drafts",
      "Which services have a signed-in account (how many, never which), your approved MCP servers' names and tools, and how many email lists you have",
  };
  q.excludes = {
      "Who apps talk to, browser sites, running a pipeline and reading one pipeline's settings: Talvick asks you each time",
      "Never: file paths, window or tab titles, clipboard, passwords or sign-ins, account names or addresses",
  };
  return q;
}

core::Result<Json> read_draft_argument(const Json& arguments, std::string_view key) {
  // Arguments that are not an object, null included, take the end iterator and fall through to the
  // "is missing" error. So does a value of another type: {"pipeline": 3} is reported as missing,
  // while {"pipeline": "{"} is reported as invalid JSON.
  auto it = arguments.is_object() ? arguments.find(std::string(key)) : arguments.end();
  if (arguments.is_object() && it != arguments.end()) {
    if (it->is_string()) {
      auto parsed = core::parse_json<Json>(it->get<std::string>());
      if (!parsed)
        return core::fail(core::ErrorKind::InvalidInput, "\u201c" + std::string(key) + "\u201d isn't valid JSON.");
      return std::move(*parsed);
    }
    if (it->is_object()) return *it;
  }
  return core::fail(core::ErrorKind::InvalidInput,
                    "\u201c" + std::string(key) + "\u201d is missing: send the draft as an object.");
}

asio::awaitable<ToolResult> mcp_tools_dispatch(CallContext call) {
  // The call is taken by value, so it lives in the coroutine frame and its server pointer keeps
  // the context behind these references alive across every wait.
  McpServerContext& ctx = *call.server;
  AiAppsStore& store = *ctx.store;

  // 1. The tool.
  const ToolEntry* tool = find_tool(call.tool);
  if (!tool) co_return refusal("Talvick has no tool called \u201c" + call.tool + "\u201d.");
  // 2. The switch.
  if (!ai_apps_enabled(store))
    co_return refusal(
        "Talvick isn't accepting AI apps right now. Turn on \u201cLet AI apps use Talvick\u201d in Talvick's AI "
        "settings.");

  // Each return from here on goes through this helper once, which gives one log entry per call.
  // The two refusals above come before it and leave none.
  auto finish = [&](ToolResult result, Outcome outcome) {
    log_ai_app_activity(store, call.client, call.tool, call.arguments, outcome);
    return result;
  };

  // 3. The rate limit, per client name.
  {
    bool limited = false;
    const core::Millis now = ctx.clock->monotonic_ms();
    if (auto rates = ctx.rates.lock()) {
      // A sliding window of accepted calls. With a limit of 30 and calls at 0, 1,000, ... 29,000
      // ms, one at 60,000 is still refused, because 60,000 - 0 is not more than 60,000; at 60,001
      // the first time drops out and the call passes. Refused calls are not added, so retrying
      // does not lengthen the wait.
      auto& times = (**rates)[call.client];
      while (!times.empty() && now - times.front() > 60'000) times.pop_front();
      if (times.size() >= ctx.calls_per_minute)
        limited = true;
      else
        times.push_back(now);
    }
    if (limited)
      co_return finish(refusal("Too many requests: Talvick answers at most " + std::to_string(kCallsPerMinute) +
                               " a minute. Try again shortly."),
                       Outcome::RateLimited);
  }

  // 4. Pairing: one question at a time across all connections.
  if (!has_current_grant(store, call.client, call.launcher)) {
    co_await ctx.pairing.acquire();
    // Gives the permit back on every way out of this block, by return or by exception. It is
    // created after the acquire, so a permit that was never obtained is not released, and it ends
    // before the tool's body runs.
    struct Release {
      AsyncPermit& permit;
      ~Release() { permit.release(); }
    } release{ctx.pairing};
    co_await unless_dropped();
    // Asked a second time because another call of the same app may have been allowed while this
    // one queued for the permit. Without it the user would get the same question twice.
    if (!has_current_grant(store, call.client, call.launcher)) {
      const auto pair = std::make_pair(call.client, call.launcher);
      bool backing_off = false;
      if (auto declined = ctx.declined.lock()) {
        auto it = (*declined)->find(pair);
        backing_off = it != (*declined)->end() && ctx.clock->monotonic_ms() - it->second < kPairingBackOffMs;
      }
      if (backing_off)
        co_return finish(refusal("The user hasn't allowed " + call.client +
                                 " to use Talvick. They can allow it when Talvick asks."),
                         Outcome::NotPaired);
      auto asking = ctx.pending->ask(pairing_question(call.client, call.launcher), ctx.ask_limit);
      auto answer = co_await std::move(asking);
      co_await unless_dropped();
      // Only a real decline starts the back-off. A question that ran out of time leaves no mark,
      // so the app's next call asks again.
      if (answer == gate::AskAnswer::Declined)
        if (auto declined = ctx.declined.lock()) (**declined)[pair] = ctx.clock->monotonic_ms();
      // The order matters: the grant is added only after the user allowed it, and if it can't be
      // added the call is refused as not paired.
      bool paired = answer == gate::AskAnswer::Allowed && add_grant(store, call.client, call.launcher).has_value();
      if (!paired)
        co_return finish(refusal("The user hasn't allowed " + call.client +
                                 " to use Talvick. They can allow it when Talvick asks."),
                         Outcome::NotPaired);
    }
  }

  // 5. Last use.
  refresh_last_used(store, call.client, call.launcher);

  auto bodies = g_bodies.load();
  // 6. The route.
  switch (tool->tool_class) {
    case ToolClass::Read: {
      if (!bodies || !bodies->read) co_return finish(refusal(std::string(kNotInThisBuild)), Outcome::Failed);
      auto answer = co_await bodies->read(call.tool, call.arguments);
      co_await unless_dropped();
      if (!answer) co_return finish(refusal(answer.error().message), Outcome::Failed);
      Json value = std::move(*answer);
      if (is_redacted(call.tool)) {
        std::vector<std::string> redactions;
        ai::redact_json_in_place(value, ctx.identifying, redactions);
      }
      std::string text = is_compact(call.tool) ? core::to_json_text(value) : core::to_pretty_json_text(value);
      co_return finish({std::move(text), false}, Outcome::Answered);
    }
    case ToolClass::AskEachTime: {
      // Comes before prepare, so a second call does no work while the first one's question is
      // open. Read and Proposal tools don't look at this and go on.
      if (ctx.pending->has_waiting_call(call.client))
        co_return finish(refusal("Another request from this app is already waiting for the user in Talvick."),
                         Outcome::Failed);
      if (!bodies || !bodies->prepare) co_return finish(refusal(std::string(kNotInThisBuild)), Outcome::Failed);
      auto prepared = co_await bodies->prepare(call.tool, call.arguments, call.client);
      co_await unless_dropped();
      if (!prepared) co_return finish(refusal(prepared.error().message), Outcome::Failed);
      gate::CallQuestion question{call.client, call.tool, prepared->title, prepared->preview};
      auto asking = ctx.pending->ask(std::move(question), ctx.ask_limit);
      auto answer = co_await std::move(asking);
      co_await unless_dropped();
      // Declined and unanswered calls get different texts but the same logged outcome.
      if (answer == gate::AskAnswer::Declined)
        co_return finish(refusal("The user declined this in Talvick."), Outcome::Declined);
      if (answer == gate::AskAnswer::Unanswered)
        co_return finish(refusal("The user didn't answer in Talvick in time."), Outcome::Declined);
      // The action itself starts here, after the user's leave. Until then prepare has only
      // supplied the title and preview; the prepared value stays in the frame, so what run
      // captured outlives the wait.
      auto done = co_await prepared->run();
      co_await unless_dropped();
      if (!done) co_return finish(refusal(done.error().message), Outcome::Failed);
      // A text answer is what the user saw in the preview, unchanged.
      std::string text = done->is_string() ? done->get<std::string>() : core::to_pretty_json_text(*done);
      co_return finish({std::move(text), false}, Outcome::Answered);
    }
    case ToolClass::Proposal: {
      if (!bodies || !bodies->propose) co_return finish(refusal(std::string(kNotInThisBuild)), Outcome::Failed);
      auto answer = co_await bodies->propose(call.tool, call.arguments, call.client);
      co_await unless_dropped();
      if (!answer) co_return finish(refusal(answer.error().message), Outcome::Failed);
      // The body picks the outcome to log, since a proposal tool may show a card or only report on
      // one.
      co_return finish({core::to_pretty_json_text(answer->answer), false}, answer->outcome);
    }
  }
  // Each case above returns, so this is reached only by a class value outside the three; it keeps
  // the coroutine from ending without a result.
  co_return refusal(std::string(kNotInThisBuild));
}

}  // namespace talvick::mcp_server::server
