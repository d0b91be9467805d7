/*
 * Describes a running app, from a stored description where possible and otherwise by asking the
 * local model, and lists the keys the history reports as unknown. ai_describe finds the app in the
 * latest snapshot, derives a key and a web query, and tries the history. Failing that, it chooses
 * a model, gathers facts, waits for its turn in the AI queue and prompts, once more with web
 * results if the first answer is unknown and the settings allow it. The result is stored in the
 * history before the turn ends.
 */
#include "app/describe_commands.h"

#include <cstdlib>

#include "ai/ai.h"
#include "ai/describe.h"
#include "core/text.h"
#include "core/time.h"
#include "monitor/history.h"
#include "monitor/sampler.h"

namespace talvick::app {

namespace asio = core::asio;
using core::OrderedJson;

namespace {

constexpr std::string_view kNoSample = "no sample yet";
constexpr std::string_view kGone = "it isn't running any more";

// Clamped because the result is unsigned: a clock at -1 would otherwise become
// 18446744073709551615.
std::uint64_t wall_ms() { return static_cast<std::uint64_t>(std::max<core::Millis>(0, core::now_ms())); }

// The key in the keychain entry "ollama-web-search"; none without a keychain, key or reading.
std::optional<std::string> web_search_key(const ai::Ai& ai) {
  if (!ai.keychain) return std::nullopt;
  auto value = ai.keychain->get(ai::kWebSearchKeyEntry);
  if (!value || !*value) return std::nullopt;
  return **value;
}

// The home folder left out of program paths; none when unset or not UTF-8.
std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !core::is_valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

core::Json answer_json(const ai::Description& d, const std::string& query, bool cached) {
  OrderedJson o = OrderedJson::object();
  o["description"] = ai::description_json(d);
  // A web query is suggested only when the model didn't know the app and the description carries
  // no query of its own; in the other cases the field is null.
  o["suggestedWebQuery"] = !d.known && !d.web_query ? OrderedJson(query) : OrderedJson(nullptr);
  o["cached"] = cached;
  return core::Json::parse(core::to_json_text(o));
}

Answer failed(std::string text) { return core::fail(core::ErrorKind::Other, std::move(text)); }

}  // namespace

asio::awaitable<Answer> ai_describe(Invocation& in) {
  auto subject = in.arg_as("subject", ai::read_subject);
  if (!subject) co_return std::unexpected(subject.error());
  auto refresh = in.arg<bool>("refresh");
  if (!refresh) co_return std::unexpected(refresh.error());
  auto use_web = in.arg<bool>("useWeb");
  if (!use_web) co_return std::unexpected(use_web.error());
  auto ai_state = in.state<ai::Ai>("ai");
  if (!ai_state) co_return std::unexpected(ai_state.error());
  auto latest = in.state<monitor::LatestSnapshot>("latest");
  if (!latest) co_return std::unexpected(latest.error());
  auto history = in.state<monitor::History>("history");
  if (!history) co_return std::unexpected(history.error());
  ai::Ai& ai = **ai_state;

  // Held until the coroutine ends: the facts are built after a suspension and must come from the
  // same sample in which `found` was looked up.
  const monitor::LatestSnapshot::Ref snapshot = (*latest)->copy();
  if (!snapshot) co_return failed(std::string(kNoSample));
  auto found = ai::find_app_in_snapshot(*snapshot, *subject);
  if (!found) co_return failed(std::string(kGone));
  const std::string key = ai::description_key(*subject, found->processes);
  const std::string query = ai::describe_web_query(*subject, found->app->name);

  // Comes before the model is chosen, so a stored description is returned even when no local model
  // can be reached. Asking for a refresh or for the web skips it.
  if (!*refresh && !*use_web) {
    if (auto d = ai::parse_description(ai::cached_description(**history, key, wall_ms())))
      co_return answer_json(*d, query, true);
  }

  ai::DescribeJob job;
  job.endpoint = ai::ollama_endpoint(ai);
  auto model = co_await ai::choose_local_model(ai);
  if (!model) co_return failed(ai::fmt_local_ai_error(model.error()));
  job.model = *model;
  job.key = key;
  job.facts = ai::describe_facts(snapshot->apps, *subject, found->app->name, found->processes, home_folder());
  job.schema = ai::describe_answer_schema();

  // A search the caller asked for runs before the queue, so it holds up no other AI work, and its
  // failure ends the call.
  if (*use_web) {
    auto search = co_await ai::ollama_web_search(query, ai.ollama_client, web_search_key(ai));
    if (!search) co_return failed(std::move(search).error());
    job.search = std::move(*search);
  }

  // From here on, each return has to finish the turn first.
  ai::AiTicket ticket = co_await ai.queue->wait_for_turn(std::string(ai::kDescribeQueueLabel));
  auto described = co_await ai::describe_prompt(job);
  if (!described) {
    ai::finish_ai_turn(std::move(ticket));
    co_return failed(std::move(described).error());
  }
  // This search is an extra: without a key, or if it fails, the first answer stands. Once it
  // succeeds, though, a failing second prompt fails the whole call.
  if (!described->known && !described->web_query && ai::ai_settings_snapshot(ai).always_allow_web) {
    if (auto key_text = web_search_key(ai)) {
      auto search = co_await ai::ollama_web_search(query, ai.ollama_client, key_text);
      if (search) {
        job.search = std::move(*search);
        auto second = co_await ai::describe_prompt(job);
        if (!second) {
          ai::finish_ai_turn(std::move(ticket));
          co_return failed(std::move(second).error());
        }
        described = std::move(second);
      }
    }
  }
  ai::store_description(**history, *described, wall_ms());
  ai::finish_ai_turn(std::move(ticket));
  co_return answer_json(*described, query, false);
}

Answer ai_unknown_keys(Invocation& in) {
  auto history = TRY(in.state<monitor::History>("history"));
  core::Json list = core::Json::array();
  // With no unknown keys the answer is an empty array, not null.
  for (auto& key : ai::unknown_description_keys(*history, wall_ms())) list.push_back(std::move(key));
  return list;
}

}  // namespace talvick::app
