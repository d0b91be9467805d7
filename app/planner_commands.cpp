/*
 * Plans pipelines and writes script steps with a local Ollama model, and reports whether the
 * chosen model is large enough. Planning and writing take the same path: choose a model, gather a
 * job that owns its data, wait for a turn in the AI queue, and run the job on the blocking pool.
 * The job hands each chat back to the runtime through a BridgeRuntime and blocks until it is
 * answered. The turn covers the whole job and ends before its outcome is looked at. The model
 * report sends no chat, so it takes no turn.
 */
#include "app/planner_commands.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "ai/advice.h"
#include "ai/ai.h"
#include "ai/cloud_credentials.h"
#include "ai/cloud_models.h"
#include "ai/ollama_launch.h"
#include "monitor/hardware.h"
#include "core/text.h"
#include "pipelines/engine/bridges.h"
#include "pipelines/planner/code_writer.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/mailbox/email_lists.h"
#include "pipelines/mcp/services.h"
#include "pipelines/service/drafts.h"
#include "pipelines/store/document.h"
#include "pipelines/store/store.h"

namespace talvick::app {
namespace {

namespace asio = core::asio;
namespace engine = pipelines::engine;
namespace planner = pipelines::planner;
namespace store = pipelines::store;
using core::Json;

constexpr std::string_view kPlanLabel = "Create with AI";
// A planner thread waits at most this long for one chat: the client's own limit is 180 s.
constexpr auto kChatWait = std::chrono::minutes(4);

using PlanOutcome = std::expected<planner::PlanResult, std::string>;

std::string shutting_down() { return std::string(engine::kShuttingDown); }

// Runs `fn` on the blocking pool; a throw becomes its failure text.
template <class T>
asio::awaitable<std::expected<T, std::string>> on_planner_thread(
    core::Runtime& runtime, std::function<std::expected<T, std::string>()> fn) {
  // Exceptions are caught on the pool thread itself, so the awaiting command gets them as an
  // ordinary failure text. The function is moved in, so nothing here points back into the caller.
  std::function<std::expected<T, std::string>()> guarded =
      [fn = std::move(fn)]() -> std::expected<T, std::string> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  return ai::on_blocking_pool<std::expected<T, std::string>>(runtime, std::move(guarded));
}

// The accounts' providers, in account order; none when the store can't be read.
std::vector<std::string> account_providers(engine::Pipelines& p) {
  std::vector<std::string> out;
  auto locked = store::try_lock_open_store(*p.store);
  if (!locked) return out;
  // One entry for each account, so two accounts of the same provider give that provider twice.
  if (auto rows = store::query_accounts(*(**locked).db))
    for (const auto& row : *rows) out.push_back(row.provider);
  return out;
}

// Falls back as account_providers does: a store that can't be read or a failed query gives an
// empty list, and planning goes on without it.
std::vector<planner::EmailListRef> email_lists(engine::Pipelines& p) {
  std::vector<planner::EmailListRef> out;
  auto locked = store::try_lock_open_store(*p.store);
  if (!locked) return out;
  if (auto lists = pipelines::mailbox::load_email_lists(*(**locked).db))
    for (const auto& l : *lists) out.push_back({l.id, l.name});
  return out;
}

// Holds what run_plan_job needs on its own thread. All of it is owned or shared except registry,
// which points into the pipelines' catalog and must outlive the job.
struct PlanJob {
  std::string request;
  std::vector<store::Node> existing;
  planner::PlannerScope scope;
  std::string model;
  ai::OllamaEndpoint endpoint;
  double temperature = 0;
  const pipelines::registry::Registry* registry = nullptr;
  std::shared_ptr<engine::BridgeRuntime> bridges;
};

// On the blocking pool: each model call is handed to the runtime and waited for here.
PlanOutcome run_plan_job(const PlanJob& job) {
  const planner::PlannerCall call = [&job](const planner::PlannerChatRequest& request,
                                           std::uint64_t limit)
      -> std::expected<Json, std::string> {
    using Reply = std::expected<Json, std::string>;
    // Everything is captured by value. The wait below can end before the chat does, and a chat
    // still running must not reach into a job that is gone.
    std::function<asio::awaitable<Reply>()> work = [endpoint = job.endpoint, model = job.model,
                                                    request, limit,
                                                    temperature = job.temperature]() {
      return planner_chat_task(endpoint, model, request, limit, temperature);
    };
    auto outcome = job.bridges->run<Reply>(std::move(work), kChatWait);
    using Kind = engine::BridgeOutcome<Reply>::Kind;
    switch (outcome.kind) {
      case Kind::Answered: return std::move(*outcome.value);
      case Kind::TimedOut:
        return std::unexpected(local_ai_unavailable_text(
            {ai::LocalAiError::Kind::Unreachable, "the local AI took too long to answer"}));
      case Kind::Failed: return std::unexpected(outcome.failure);
      // Leaves the switch for the shutting-down text below; each other case returns by itself.
      case Kind::Closed: break;
    }
    return std::unexpected(shutting_down());
  };
  return planner::plan_prompt(*job.registry, job.request, job.scope, job.existing, job.model, call);
}


// ---- Write with AI ---------------------------------------------------------------------------

constexpr std::string_view kWriteLabel = "Write with AI";

// Like PlanJob, it owns or shares all it needs on the pool thread. The host may be null, in which
// case the trial refuses; bridges must be set.
struct WriteJob {
  std::string description;
  std::string inputs;
  std::string outputs;
  bool read_files = false;
  std::string model;
  ai::OllamaEndpoint endpoint;
  std::shared_ptr<engine::BridgeRuntime> bridges;
  std::shared_ptr<engine::AppHost> host;
};

// A source with a problem is still a success: the user gets the code together with what the trial
// found wrong.
struct Written {
  std::string source;
  std::optional<std::string> problem;
};
using WriteOutcome = std::expected<Written, std::string>;

// One chat of the writer: the answer's text as a JSON text, or the failure to show.
asio::awaitable<std::expected<Json, std::string>> code_writer_chat_task(
    ai::OllamaEndpoint endpoint, std::string model, planner::WritePrompt prompt) {
  std::vector<ai::ChatMessage> messages;
  messages.push_back({"system", std::move(prompt.system)});
  messages.push_back({"user", std::move(prompt.user)});
  ai::ChatRequest chat;
  chat.answer_limit = 2000;
  // The request only points to the endpoint and the messages. Both live in this coroutine's frame,
  // which lasts until the chat has answered; this is why the endpoint is taken by value.
  chat.endpoint = &endpoint;
  chat.model = model;
  chat.messages = &messages;
  chat.temperature = 0.2;
  auto answer = co_await ai::ollama_chat(std::move(chat));
  if (!answer) co_return std::unexpected(local_ai_unavailable_text(answer.error()));
  // No format is asked for, unlike in planner_chat_task, so the answer is free text. It is wrapped
  // as a JSON string and not parsed.
  co_return Json(std::move(*answer));
}

// The trial's verdict: the host's failure ends the writing; a broken module is its problem.
struct Trial {
  // At most one of the two is set. With neither, the script is accepted as it is.
  std::optional<std::string> host_failure;
  std::optional<std::string> problem;
};

// Runs the module once in the host's sandbox on made-up input and sorts any failure into the
// host's or the module's. What a successful run returns is not looked at.
Trial trial_run_written_script(engine::AppHost* host, const WriteJob& job, const std::string& module) {
  if (!host) return {std::string(engine::kSandboxNotReady), std::nullopt};
  engine::SandboxRun run;
  run.node_id = "write-with-ai";
  run.code = module;
  run.input = planner::placeholder_input(job.inputs);
  run.settings = Json{{"readFiles", job.read_files}, {"timeLimit", 2000}, {"memoryMb", 32},
                      {"fuel", 20'000'000'000ULL}};
  auto result = host->sandbox_run(std::move(run));
  if (result) return {};
  const std::string& text = result.error().message;
  // These two are known by their text and the next check goes by the kind of error. Either way the
  // fault isn't the script's, so asking the model again wouldn't help.
  if (text == engine::kSandboxNotReady || text == engine::kShuttingDown) return {text, std::nullopt};
  // The sandbox itself couldn't run it (missing, refused to start, stopped): the writing ends.
  if (result.error().kind == core::ErrorKind::Unavailable) return {text, std::nullopt};
  // Only what module_broken recognises counts against the script. Other failures pass, since the
  // input was just a placeholder.
  if (planner::module_broken(text)) return {std::nullopt, text};
  return {};
}

// Makes at most two attempts. If the first script turns out broken, it and its problem go into the
// second prompt; the second script is returned with whatever problem it still has. If the second
// attempt brings no reply or no code, the first script comes back with its problem. A host failure
// ends the writing in either attempt, even when a first script exists.
WriteOutcome run_write_job(const WriteJob& job) {
  std::optional<planner::EarlierAttempt> earlier;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto prompt = planner::write_step_prompt(job.description, job.inputs, job.outputs, job.read_files, earlier);
    if (!prompt) return std::unexpected(std::move(prompt).error());
    using Reply = std::expected<Json, std::string>;
    std::function<asio::awaitable<Reply>()> work = [endpoint = job.endpoint, model = job.model,
                                                    p = *prompt]() {
      return code_writer_chat_task(endpoint, model, p);
    };
    auto outcome = job.bridges->run<Reply>(std::move(work), kChatWait);
    Reply reply = outcome.kind == engine::BridgeOutcome<Reply>::Kind::Answered
                      ? std::move(*outcome.value)
                      : Reply(std::unexpected(outcome.kind == engine::BridgeOutcome<Reply>::Kind::Failed
                                                  ? outcome.failure
                                                  : shutting_down()));
    // Reads earlier without checking it, so it may be called only once a first attempt has been
    // kept, as both callers make sure.
    const auto first_back = [&]() -> WriteOutcome { return Written{earlier->script, earlier->problem}; };
    if (!reply) {
      if (earlier) return first_back();
      return std::unexpected(std::move(reply).error());
    }
    auto module = planner::extract_script_source(*reply);
    if (!module) {
      if (earlier) return first_back();
      return std::unexpected(std::string("The local AI didn't write any code."));
    }
    const Trial trial = trial_run_written_script(job.host.get(), job, *module);
    if (trial.host_failure) return std::unexpected(*trial.host_failure);
    // For example, a broken first script goes round once more, while a broken second one is
    // returned here with its problem.
    if (!trial.problem || attempt == 2) return Written{*module, trial.problem};
    earlier = planner::EarlierAttempt{*module, *trial.problem};
  }
  return std::unexpected(std::string("The local AI didn't write any code."));
}


}  // namespace

// Checks the states and arguments before it waits for anything, then runs a WriteJob in one turn
// of the AI queue. The answer has the source and the problem, which is null when the trial found
// none.
asio::awaitable<Answer> pipelines_custom_write(Invocation& in) {
  auto ai_state = in.state<ai::Ai>("ai");
  if (!ai_state) co_return std::unexpected(ai_state.error());
  auto p = in.state<engine::Pipelines>("p");
  if (!p) co_return std::unexpected(p.error());
  WriteJob job;
  auto description = in.arg<std::string>("description");
  if (!description) co_return std::unexpected(description.error());
  auto inputs = in.arg<std::string>("inputs");
  if (!inputs) co_return std::unexpected(inputs.error());
  auto outputs = in.arg<std::string>("outputs");
  if (!outputs) co_return std::unexpected(outputs.error());
  auto read_files = in.arg<bool>("readFiles");
  if (!read_files) co_return std::unexpected(read_files.error());
  ai::Ai& ai = **ai_state;
  // The model is chosen before queueing, so a missing or unreachable local AI is reported without
  // waiting for a turn.
  auto model = co_await ai::choose_local_model(ai);
  if (!model) co_return core::fail(local_ai_unavailable_text(model.error()));
  job.description = std::move(*description);
  job.inputs = std::move(*inputs);
  job.outputs = std::move(*outputs);
  job.read_files = *read_files;
  job.model = *model;
  job.endpoint = ai::ollama_endpoint(ai);
  job.host = (*p)->host;
  job.bridges = job.host ? job.host->bridges() : nullptr;
  // The host's bridge is preferred; without one, the job gets a bridge of its own on this runtime.
  // The job uses the pointer unchecked, so it must be set here.
  if (!job.bridges) job.bridges = std::make_shared<engine::BridgeRuntime>(in.runtime());

  // One turn covers both attempts and their trial runs.
  ai::AiTicket ticket = co_await ai.queue->wait_for_turn(std::string(kWriteLabel));
  std::function<WriteOutcome()> write = [job = std::move(job)] { return run_write_job(job); };
  auto outcome = co_await on_planner_thread<Written>(in.runtime(), std::move(write));
  // Comes before the outcome is checked, so the turn is given back after a failure too.
  ai::finish_ai_turn(std::move(ticket));
  if (!outcome) co_return core::fail(std::move(outcome).error());
  Json answer = Json::object();
  answer["source"] = outcome->source;
  answer["problem"] = outcome->problem ? Json(*outcome->problem) : Json(nullptr);
  co_return answer;
}

// The first three kinds have fixed texts that leave out the error's own detail; the remaining
// kinds carry it.
std::string local_ai_unavailable_text(const ai::LocalAiError& error) {
  using Kind = ai::LocalAiError::Kind;
  switch (error.kind) {
    case Kind::Unreachable: return "The local AI (Ollama) isn't running.";
    case Kind::Busy:
      return "The local AI (Ollama) is busy with other questions. Try again in a moment.";
    case Kind::ModelNotFound: return "No local AI model is installed yet.";
    default: break;
  }
  return fmt::format("The local AI couldn't answer: {}", ai::fmt_local_ai_error(error));
}

// One chat of the planner, whose answer must be JSON. The parameters are taken by value because
// the request points to the endpoint and messages in this frame, while the caller's copies may be
// gone before the chat ends.
asio::awaitable<std::expected<Json, std::string>> planner_chat_task(
    ai::OllamaEndpoint endpoint, std::string model, planner::PlannerChatRequest request,
    std::uint64_t limit, double temperature) {
  std::vector<ai::ChatMessage> messages;
  messages.push_back({"system", std::move(request.system)});
  messages.push_back({"user", std::move(request.user)});
  ai::ChatRequest chat;
  chat.answer_limit = limit;
  chat.endpoint = &endpoint;
  chat.model = model;
  chat.messages = &messages;
  chat.format = std::move(request.format);
  chat.temperature = temperature;
  auto answer = co_await ai::ollama_chat(std::move(chat));
  if (!answer) co_return std::unexpected(local_ai_unavailable_text(answer.error()));
  // The last argument turns exceptions off: text that isn't JSON gives a discarded value, which
  // becomes the failure below.
  Json value = Json::parse(*answer, nullptr, false);
  if (value.is_discarded())
    co_return std::unexpected(fmt::format("{} didn't answer in the expected shape.", model));
  co_return value;
}

namespace {

// Whether the cloud provider the AI settings choose (Claude when none is) has a key or a
// sign-in. No cloud state, or a keychain that can't be read, counts as none.
bool chosen_cloud_provider_has_credential(Invocation& in, const ai::Ai& ai) {
  auto auth = in.state<ai::CloudAuth>("cloudAuth");
  if (!auth) return false;
  ai::CloudChoice choice = ai::settings_cloud_model(ai::ai_settings_snapshot(ai));
  auto status = ai::cloud_key_status(**auth, choice.provider);
  // Two things must hold: the status could be read, and it names a credential.
  return status && status->has_value();
}

}  // namespace

// Gathers what the planner may use, then runs a PlanJob in one turn of the AI queue. Unreadable
// accounts or email lists, and a missing cloud or MCP state, only make the scope smaller; bad
// arguments, missing AI or pipelines states and the lack of a local model refuse the command.
asio::awaitable<Answer> pipelines_plan(Invocation& in) {
  auto request = in.arg<std::string>("request");
  if (!request) co_return std::unexpected(request.error());
  auto existing = in.arg<std::vector<store::Node>>("existing");
  if (!existing) co_return std::unexpected(existing.error());
  auto again = in.arg<bool>("again");
  if (!again) co_return std::unexpected(again.error());
  auto ai_state = in.state<ai::Ai>("ai");
  if (!ai_state) co_return std::unexpected(ai_state.error());
  auto p = in.state<engine::Pipelines>("p");
  if (!p) co_return std::unexpected(p.error());
  ai::Ai& ai = **ai_state;

  planner::ScopeInputs inputs;
  inputs.account_providers = account_providers(**p);
  inputs.cloud_credential = chosen_cloud_provider_has_credential(in, ai);
  // The approved MCP servers' tools; without the MCP client the plan goes on without them.
  if (auto mcp = in.state<pipelines::mcp::McpClient>("mcp"); mcp && *mcp && (*mcp)->manager)
    for (auto& offered : pipelines::mcp::approved_server_tools((*mcp)->manager->store())) {
      planner::PlannerTool tool;
      tool.server = std::move(offered.server);
      tool.server_name = std::move(offered.server_name);
      tool.tool = offered.tool.name;
      tool.title = offered.tool.title;
      // An empty description is left unset and not passed on as empty text.
      if (!offered.tool.description.empty()) tool.description = offered.tool.description;
      tool.tool_hash = offered.tool.hash;
      inputs.tools.push_back(std::move(tool));
    }
  inputs.google_sign_in = pipelines::service::google_sign_in_available(**p);
  inputs.email_lists = email_lists(**p);
  // Reads the request, so it must come before the request is moved into the job below.
  planner::PlannerScope scope = planner::build_planner_scope(*request, std::move(inputs));

  auto model = co_await ai::choose_local_model(ai);
  if (!model) co_return core::fail(local_ai_unavailable_text(model.error()));

  PlanJob job;
  job.request = std::move(*request);
  job.existing = std::move(*existing);
  job.scope = std::move(scope);
  job.model = *model;
  job.endpoint = ai::ollama_endpoint(ai);
  // At 0 the model keeps to its likeliest answer, so the same request tends to give the same plan.
  // Asking again raises it to 0.7 to allow a different one.
  job.temperature = *again ? 0.7 : 0.0;
  // The job borrows the catalog. This coroutine keeps p until the job has finished.
  job.registry = &engine::pipelines_catalog(**p);
  job.bridges = (*p)->host ? (*p)->host->bridges() : nullptr;
  if (!job.bridges) job.bridges = std::make_shared<engine::BridgeRuntime>(in.runtime());

  // One turn for both model calls; dropping this task while it waits leaves the queue.
  ai::AiTicket ticket = co_await ai.queue->wait_for_turn(std::string(kPlanLabel));
  std::function<PlanOutcome()> plan = [job = std::move(job)] { return run_plan_job(job); };
  auto outcome = co_await on_planner_thread<planner::PlanResult>(in.runtime(), std::move(plan));
  // The turn ends here whether the plan succeeded or not.
  ai::finish_ai_turn(std::move(ticket));
  if (!outcome) co_return core::fail(std::move(outcome).error());
  co_return Json::parse(core::to_json_text(planner::plan_result_to_json(*outcome)));
}

// Each limit belongs to the upper class: 2.9 is tooSmall, 3 is small, 6.9 is small and 7 is good.
// No size gives unknown.
std::string_view model_fit_name(std::optional<double> params_b) {
  if (!params_b) return "unknown";
  if (*params_b < 3) return "tooSmall";
  if (*params_b < 7) return "small";
  return "good";
}

// Reads a size such as "7.6B" as 7.6 and "500M" as 0.5. Spaces around the text and before the unit
// are allowed; empty text, or text without a B or M at the end, gives nothing.
std::optional<double> parameter_size_billions(std::string_view text) {
  text = core::trim(text);
  if (text.empty()) return std::nullopt;
  double factor = 0;
  const char unit = text.back();
  if (unit == 'B' || unit == 'b')
    factor = 1;
  else if (unit == 'M' || unit == 'm')
    factor = 0.001;
  else
    return std::nullopt;
  const std::string_view number = core::trim(text.substr(0, text.size() - 1));
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The number must use up all the text before the unit. For "8x7B" reading stops at the x, so the
  // result is nothing and not 8.
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
  return value * factor;
}

// Reports the model that planning would use, its size in billions of parameters, how well that
// size fits, and a larger model to suggest if there is one.
asio::awaitable<Answer> pipelines_planner_model(Invocation& in) {
  auto ai_state = in.state<ai::Ai>("ai");
  if (!ai_state) co_return std::unexpected(ai_state.error());
  ai::Ai& ai = **ai_state;
  auto model = co_await ai::choose_local_model(ai);
  if (!model) co_return core::fail(local_ai_unavailable_text(model.error()));
  const ai::OllamaEndpoint endpoint = ai::ollama_endpoint(ai);
  std::optional<double> size;
  auto shown = co_await ai::ollama_show_model(endpoint, *model);
  // A failure here isn't passed on: the size stays empty and the fit becomes unknown. The exact
  // count is preferred, so 7,600,000,000 gives 7.6; the size text serves only when there is no
  // count.
  if (shown) {
    const auto info = ai::model_size_from_info(shown->model_info);
    if (info.parameter_count)
      size = static_cast<double>(*info.parameter_count) / 1e9;
    else
      size = parameter_size_billions(shown->details.parameter_size);
  }
  const std::string_view fit = model_fit_name(size);
  Json suggestion = nullptr;
  if (fit != "good") {
    // The hardware matters only for a suggestion, so it isn't probed for a good fit. The probe may
    // block and runs on the pool.
    std::function<monitor::HardwareInfo()> probe = [] { return monitor::hardware_info_cached(); };
    auto hardware = co_await ai::on_blocking_pool<monitor::HardwareInfo>(in.runtime(), std::move(probe));
    const auto& suggested = ai::suggest_local_model(hardware);
    // A suggestion must be larger and also reach another class. From 1.5 to 4 it goes from
    // tooSmall to small and is offered; from 4 to 5 both are small and the answer stays null. With
    // an unknown size both conditions hold for whatever is suggested.
    const bool other_class = model_fit_name(suggested.params_b) != fit;
    const bool larger = !size || suggested.params_b > *size;
    if (other_class && larger) suggestion = std::string(suggested.tag);
  }
  Json answer = Json::object();
  answer["model"] = *model;
  answer["paramsB"] = size ? Json(*size) : Json(nullptr);
  answer["fit"] = std::string(fit);
  answer["suggestion"] = std::move(suggestion);
  co_return answer;
}

}  // namespace talvick::app
