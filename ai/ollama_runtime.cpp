/*
 * Answers the app's questions about Ollama and carries out its commands, sitting between the host
 * and the Ollama client calls. Each coroutine takes the AiHost by value, works out the endpoint
 * from the current settings, awaits the client and turns the result into JSON, an event or a
 * status. The poller writes the usage record, while status asks Ollama afresh and adds the launch
 * state. Shared slots in Ai are reached through locks that can fail, and none of these locks is
 * held across a co_await here.
 */
#include "ai/ollama_runtime.h"

#include <fmt/format.h>

#include "ai/advice.h"
#include "core/text.h"
#include "core/url.h"
#include "monitor/hardware.h"

namespace talvick::ai {

namespace asio = core::asio;
using namespace std::chrono_literals;
using Kind = LocalAiError::Kind;

namespace {

core::OrderedJson installed_json(const std::vector<InstalledModel>& models) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& m : models) {
    core::OrderedJson o = core::OrderedJson::object();
    o["name"] = m.name;
    o["size"] = m.size;
    o["modifiedAt"] = m.modified_at;
    core::OrderedJson d = core::OrderedJson::object();
    d["family"] = m.details.family;
    d["parameterSize"] = m.details.parameter_size;
    d["quantizationLevel"] = m.details.quantization_level;
    o["details"] = std::move(d);
    list.push_back(std::move(o));
  }
  return list;
}

// Tests for presence, not for the value, so a time of 0 stays 0 and only a missing one becomes
// null.
core::OrderedJson optional_ms(std::optional<std::uint64_t> v) {
  return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
}

// Events carry core::Json while the builders here use the ordered type; going through text turns
// one into the other.
core::Json plain(const core::OrderedJson& o) { return core::Json::parse(core::to_json_text(o)); }

}  // namespace

// Asks for the version first, and only if that answers for the installed and loaded models. Every
// outcome yields the same set of keys, so a failure shows as reachable false with an error text,
// empty lists and null for the model.
asio::awaitable<core::OrderedJson> ai_status(AiHost host, HasWebSearchKey has_key) {
  // host is a by-value parameter held in the coroutine's frame, so this reference stays good
  // across the waits below.
  Ai& ai = *host.ai;
  std::function<monitor::HardwareInfo()> probe = [] { return monitor::hardware_info_cached(); };
  // The probe may block, so it runs on the blocking pool and not on a thread that serves other
  // coroutines.
  auto hw = co_await on_blocking_pool<monitor::HardwareInfo>(*host.runtime, std::move(probe));
  const std::string recommended(suggest_local_model(hw).tag);
  const OllamaEndpoint endpoint = ollama_endpoint(ai);
  const bool local = ollama_host_is_local(endpoint.base);

  std::optional<LocalAiError> failure;
  bool version_failed = false;
  std::string version;
  std::vector<InstalledModel> installed;
  std::vector<LoadedModel> loaded;
  std::optional<std::string> model;
  bool lost = false;
  std::optional<std::uint64_t> last_answer;
  auto probed = co_await ollama_version(endpoint);
  if (probed) {
    record_last_answer(endpoint.base);
    version = *probed;
    auto listed = co_await ollama_list_models(endpoint);
    // A list request that ends Busy turns the whole status into a failure although the version
    // came back. Other list errors leave the server reachable with an empty list.
    if (!listed && listed.error().kind == Kind::Busy) {
      failure = listed.error();
    } else {
      if (listed) installed = std::move(*listed);
      last_answer = last_answer_for(endpoint.base);
      // True when the server at this address was restarted, a model is remembered from before and
      // none is installed now. An empty list yields no model to remember, so the old memory stays
      // and later calls report the loss again.
      lost = was_restarted(endpoint.base) && remembered_model(endpoint.base).has_value() && installed.empty();
      auto in_memory = co_await ollama_loaded_models(endpoint);
      if (in_memory) loaded = std::move(*in_memory);
      const AiSettings s = ai_settings_snapshot(ai);
      // The chosen model counts only while it is installed. With b and c installed and a chosen,
      // the answer is b, the first in the list; with nothing installed there is no model.
      if (s.model && std::ranges::any_of(installed, [&](const auto& m) { return m.name == *s.model; }))
        model = *s.model;
      else if (!installed.empty())
        model = installed.front().name;
      if (model) remember_model(endpoint.base, *model);
    }
  } else {
    failure = probed.error();
    version_failed = true;
  }

  core::OrderedJson out = core::OrderedJson::object();
  std::optional<std::uint16_t> other_on_port;
  bool found = true;
  if (failure) {
    // Looks for another program on the port only if the version request itself went unanswered. If
    // just the list was slow, Ollama has already shown that it holds the port. On a remote host
    // the local process table would say nothing.
    if (failure->kind == Kind::Busy && local && version_failed) {
      const std::string base = endpoint.base;
      std::function<std::pair<bool, std::uint16_t>()> work = [base] { return probe_port_holder(base); };
      auto holder = co_await on_blocking_pool<std::pair<bool, std::uint16_t>>(*host.runtime, std::move(work));
      if (holder.first) other_on_port = holder.second;
    }
    // Read here as well because neither failure path has set it: the earlier read sits in the
    // branch that got past the list.
    last_answer = last_answer_for(endpoint.base);
    found = find_ollama_program().has_value();
    installed.clear();
    loaded.clear();
    model.reset();
    lost = false;
  }
  const AiSettings s = ai_settings_snapshot(ai);
  LaunchState launch;
  // A broken lock leaves the default LaunchState in the answer.
  if (auto slot = ai.launch.lock()) launch = **slot;
  out["reachable"] = !failure;
  out["version"] = failure ? core::OrderedJson(nullptr) : core::OrderedJson(version);
  out["error"] = failure ? core::OrderedJson(fmt_local_ai_error(*failure)) : core::OrderedJson(nullptr);
  out["baseUrl"] = endpoint.base;
  out["urlSource"] = address_source_name(endpoint.source);
  out["models"] = installed_json(installed);
  out["loaded"] = loaded_models_json(loaded);
  out["model"] = model ? core::OrderedJson(*model) : core::OrderedJson(nullptr);
  out["recommendedModel"] = recommended;
  out["downloadUrl"] = kOllamaDownloadUrl;
  out["webSearchKey"] = has_key ? has_key() : false;
  out["alwaysAllowWeb"] = s.always_allow_web;
  out["autostart"] = s.ollama_autostart.value_or(true);
  // A server that answers counts as installed, even if its program isn't found on this computer;
  // the search is made only after a failure.
  out["installed"] = failure ? found : true;
  out["local"] = local;
  out["busy"] = failure && failure->kind == Kind::Busy;
  out["launch"] = launch_state_to_json(launch);
  const auto minutes = s.ollama_keep_alive_minutes;
  // Only 2 and 10 pass through. An unset or unexpected value, say 7, is shown as 5.
  out["keepAliveMinutes"] = minutes && (*minutes == 2 || *minutes == 10) ? *minutes : 5u;
  out["offline"] = s.ollama_offline;
  out["lastAnswerMs"] = optional_ms(last_answer);
  out["otherOnPort"] = other_on_port ? core::OrderedJson(*other_on_port) : core::OrderedJson(nullptr);
  out["lostModels"] = lost;
  co_return out;
}

// Sends one details request per installed model, one after another. If one fails, that model stays
// in the advice without facts. The last argument tells a failed list from a list that is truly
// empty.
asio::awaitable<core::OrderedJson> ai_advice(AiHost host) {
  std::function<monitor::HardwareInfo()> probe = [] { return monitor::hardware_info_cached(); };
  auto hw = co_await on_blocking_pool<monitor::HardwareInfo>(*host.runtime, std::move(probe));
  const OllamaEndpoint endpoint = ollama_endpoint(*host.ai);
  auto listed = co_await ollama_list_models(endpoint);
  std::vector<InstalledForAdvice> installed;
  if (listed) {
    for (const auto& m : *listed) {
      InstalledForAdvice entry{m.name, m.details.parameter_size, m.details.quantization_level, m.size, std::nullopt};
      auto show = co_await ollama_show_model(endpoint, m.name);
      if (show) entry.facts = model_size_from_info(show->model_info);
      installed.push_back(std::move(entry));
    }
  }
  co_return model_advice_json(hw, installed, listed.has_value());
}

// Does one pass and returns whether the next should follow soon. Address and offline switch are
// read before the request, so a change made during the wait shows up in the next pass.
asio::awaitable<bool> poll_ollama_once(AiHost host, ProbedHardware probed) {
  const OllamaEndpoint endpoint = ollama_endpoint(*host.ai);
  const bool offline = ai_settings_snapshot(*host.ai).ollama_offline;
  auto loaded = co_await ollama_loaded_models(endpoint);
  // Comes before the usage lock, so an answer is recorded even when the usage record can't be
  // written.
  if (loaded) record_last_answer(endpoint.base);
  const monitor::HardwareInfo* hw = probed ? probed() : monitor::hardware_info_if_probed();
  // Locked only after the request has ended, so readers of the record don't wait out a slow
  // server.
  auto usage = host.ai->usage->lock();
  if (!usage) co_return false;
  auto& u = **usage;
  if (loaded) {
    u.models = std::move(*loaded);
    u.reachable = true;
    u.busy = false;
  } else if (loaded.error().kind == Kind::Busy) {
    // models isn't touched here: the list from the last good answer remains in the record.
    u.reachable = true;
    u.busy = true;
  } else {
    u.models.clear();
    u.reachable = false;
    u.busy = false;
  }
  u.offline = offline;
  // A null pointer means no hardware result yet and gives false.
  u.unified_memory = hw && hw->unified_memory;
  co_return u.reachable;
}

std::chrono::seconds model_poll_pause(bool reachable) { return reachable ? 5s : 15s; }

void spawn_model_poller(AiHost host) {
  // The lambda takes host as an argument and captures nothing: arguments are copied into the
  // coroutine's frame, while captures would vanish with the closure when this call returns. The
  // pause starts after a pass ends, so passes of one poller never overlap. Each call adds another
  // endless loop.
  host.runtime->spawn([](AiHost host) -> asio::awaitable<void> {
    for (;;) {
      const bool reachable = co_await poll_ollama_once(host);
      co_await core::async_sleep(model_poll_pause(reachable));
    }
  }(host));
}

void spawn_launch_task(AiHost host) {
  // Passing false lets the autostart switch stop the launch. The result can be dropped because
  // launch_ollama reports its state through events as well.
  host.runtime->spawn([](AiHost host) -> asio::awaitable<void> {
    (void)co_await launch_ollama(host, false);
  }(host));
}

namespace {

core::Json pull_event(const std::string& model, const std::string& status,
                      std::optional<std::uint64_t> completed, std::optional<std::uint64_t> total,
                      bool done, std::optional<std::string> error) {
  core::OrderedJson e = core::OrderedJson::object();
  e["model"] = model;
  e["status"] = status;
  e["completed"] = completed ? core::OrderedJson(*completed) : core::OrderedJson(nullptr);
  e["total"] = total ? core::OrderedJson(*total) : core::OrderedJson(nullptr);
  e["done"] = done;
  e["error"] = error ? core::OrderedJson(*error) : core::OrderedJson(nullptr);
  return plain(e);
}

}  // namespace

// Runs one download at a time. The flag in the slot does two jobs: its presence marks a running
// download, and its value asks that download to stop.
asio::awaitable<core::Status> ai_pull(AiHost host, std::string model) {
  Ai& ai = *host.ai;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  bool registered = false;
  if (auto slot = ai.pull_cancel_flag.lock()) {
    // Test and store happen under one lock, so two calls can't both find the slot empty.
    if (**slot) co_return core::fail(core::ErrorKind::Busy, "a download is already running");
    **slot = flag;
    registered = true;
  }
  const OllamaEndpoint endpoint = ollama_endpoint(ai);
  auto emit = host.emit;
  // The callback's references to model and emit are valid because this coroutine's frame waits
  // here until the pull ends.
  auto pulled = co_await ollama_pull(endpoint, model, flag, [&](const PullProgress& p) {
    if (emit) emit("ai_pull", pull_event(model, p.status, p.completed, p.total, false, std::nullopt));
  });
  // Cleared before the closing event goes out, so a listener that starts the next download on done
  // isn't refused as busy. A call that never stored its flag leaves the slot alone.
  if (registered)
    if (auto slot = ai.pull_cancel_flag.lock()) slot->get().reset();
  if (pulled) {
    if (emit) emit("ai_pull", pull_event(model, "success", std::nullopt, std::nullopt, true, std::nullopt));
    co_return core::Status{};
  }
  const std::string text = fmt_local_ai_error(pulled.error());
  if (emit) emit("ai_pull", pull_event(model, "failed", std::nullopt, std::nullopt, true, text));
  co_return core::fail(text);
}

// Only raises the flag; the slot is emptied by ai_pull once the client returns. With no download
// running nothing happens.
void ai_cancel_pull(Ai& ai) {
  if (auto slot = ai.pull_cancel_flag.lock())
    if (**slot) (**slot)->store(true);
}

void ai_cancel_chat(Ai& ai, const std::string& id) {
  if (auto flags = ai.chat_cancel_flags.lock())
    if (auto it = (*flags)->find(id); it != (*flags)->end()) it->second->store(true);
}

asio::awaitable<core::Status> ai_unload(AiHost host, std::string model) {
  // The first argument is the keep-alive time, and 0 makes Ollama drop the model at once.
  auto r = co_await ollama_unload_model(0, ollama_endpoint(*host.ai), std::move(model));
  if (!r) co_return core::fail(fmt_local_ai_error(r.error()));
  co_return core::Status{};
}

// Writes both values each time: a missing or blank one clears the saved setting and doesn't leave
// the old one in place.
asio::awaitable<core::Status> ai_set_settings(AiHost host, std::optional<std::string> url,
                                              std::optional<std::string> model) {
  const auto blank_to_none = [](std::optional<std::string>& v) {
    if (v && core::trim(*v).empty()) v.reset();
  };
  blank_to_none(url);
  blank_to_none(model);
  // The normalised form serves only this check; what gets saved is the text as given.
  if (url && !core::parse_url(normalize_ollama_address(*url)))
    co_return core::fail(core::ErrorKind::InvalidInput,
                         fmt::format("not a valid URL: {}", "the address couldn't be read"));
  co_return update_ai_settings(*host.ai, [&](AiSettings& s) {
    s.ollama_url = url;
    s.model = model;
  });
}

// Saves first, then applies the time to models already in memory. When offline it is only saved,
// and no request goes out.
asio::awaitable<core::Status> ai_set_keep_alive(AiHost host, std::uint32_t minutes) {
  if (minutes != 2 && minutes != 5 && minutes != 10)
    co_return core::fail(core::ErrorKind::InvalidInput, "Choose 2, 5 or 10 minutes.");
  auto saved = update_ai_settings(*host.ai, [&](AiSettings& s) { s.ollama_keep_alive_minutes = minutes; });
  if (!saved) co_return saved;
  if (ai_settings_snapshot(*host.ai).ollama_offline) co_return core::Status{};
  // Read after the save because the loop passes on this endpoint's keep_alive.
  const OllamaEndpoint endpoint = ollama_endpoint(*host.ai);
  auto loaded = co_await ollama_loaded_models(endpoint);
  // Despite its name the call sets a new keep-alive here, so loaded models follow the change
  // without waiting for their next use. Failures are ignored since the setting is already stored.
  if (loaded)
    for (const auto& m : *loaded) (void)co_await ollama_unload_model(endpoint.keep_alive, endpoint, m.name);
  co_return core::Status{};
}

// Only stores the switch; a server that is running or stopped stays so.
core::Status ai_set_autostart(Ai& ai, bool enabled) {
  return update_ai_settings(ai, [&](AiSettings& s) { s.ollama_autostart = enabled; });
}

core::Status ai_set_web_search(Ai& ai, const std::optional<std::string>& key, bool always_allow,
                               const std::function<core::Status(const std::string&)>& set_key) {
  // No key leaves the stored one alone, while a blank one reaches set_key as empty text. If
  // set_key fails, TRY returns its error and always_allow isn't saved either.
  if (key) TRY(set_key(std::string(core::trim(*key))));
  return update_ai_settings(ai, [&](AiSettings& s) { s.always_allow_web = always_allow; });
}

}  // namespace talvick::ai
