/*
 * Switches the local AI off and on together with the pipelines that depend on it. Going offline
 * stores those pipelines as switched off, notes their ids in the AI settings, unloads the models
 * and tries to end a server on this computer. Going online empties that list, launches Ollama and
 * switches on the listed pipelines that the caller asked for and restore_refusal lets through. The
 * store lock is taken for one read or write at a time and isn't held across a co_await.
 */
#include "pipelines/service/local_ai.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/time.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/service/permissions.h"
#include "pipelines/service/readiness.h"

namespace talvick::pipelines::service {

namespace asio = core::asio;
using namespace std::chrono_literals;
using store::Workflow;

namespace {

// Clamped at 0 first, because the cast would turn a negative time such as -1 into a huge unsigned
// number.
std::uint64_t now() { return static_cast<std::uint64_t>(std::max<core::Millis>(0, core::now_ms())); }

// The lock ends on return, so a caller can walk the list and call save, which takes the lock
// again.
core::Result<std::vector<Workflow>> all_pipelines(Pipelines& p) {
  auto locked = TRY(store::lock_open_store(*p.store));
  return store::load_workflows(*locked->db);
}

// A step whose type isn't in the catalog counts as not using the local model.
bool needs_local_ai(const Pipelines& p, const Workflow& wf) {
  return std::ranges::any_of(wf.nodes, [&](const store::Node& node) {
    const auto* type = registry::find_type(engine::pipelines_catalog(p), node.type_id);
    return type && engine::uses_local_ai(*type);
  });
}

core::Status save(Pipelines& p, const Workflow& wf) {
  auto locked = TRY(store::lock_open_store(*p.store));
  return store::save_workflow(*locked->db, wf);
}

void refresh(Pipelines& p) {
  if (p.triggers) p.triggers->refresh();
}

// If the lock can't be had, the flag stays as it was and the caller isn't told.
void set_usage_offline(ai::Ai& ai, bool offline) {
  if (auto usage = ai.usage->lock()) (*usage)->offline = offline;
}

// Why a paused pipeline stays off, or none.
std::optional<std::string> restore_refusal(Pipelines& p, const ai::Ai& ai, const Workflow& wf) {
  // Readiness comes first and ends the check: "A." and "B." become the one reason "A. B.", and
  // permissions aren't asked.
  auto problems = pipeline_problems(p, wf);
  if (!problems.empty()) {
    std::string joined;
    for (const auto& text : problems) joined += (joined.empty() ? "" : " ") + text;
    return joined;
  }
  auto permissions = pipeline_permissions(p, wf, ai);
  // Failing to work out the permissions also counts as a reason to stay off, so it costs this one
  // pipeline and not the whole switch.
  if (!permissions) return permissions.error().message;
  if (std::ranges::any_of(*permissions, [](const Permission& perm) { return perm.is_new; }))
    return "It may do something new: switch it on from its page to review that.";
  return std::nullopt;
}

core::OrderedJson refs_ordered(const std::vector<PipelineRef>& refs) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& r : refs) {
    core::OrderedJson o = core::OrderedJson::object();
    o["id"] = r.id;
    o["name"] = r.name;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace

core::Json pipeline_refs_json(const std::vector<PipelineRef>& refs) {
  return core::Json::parse(core::to_json_text(refs_ordered(refs)));
}

core::Result<std::vector<PipelineRef>> ollama_offline_preview(Pipelines& p) {
  std::vector<PipelineRef> out;
  // The same test as in ollama_set_offline, so the preview names what the switch would turn off if
  // nothing changes in between.
  for (const auto& wf : TRY(all_pipelines(p)))
    if (wf.enabled && needs_local_ai(p, wf)) out.push_back({wf.id, wf.name});
  return out;
}

core::Result<std::vector<PipelineRef>> ollama_paused_pipelines(Pipelines& p, const ai::Ai& ai) {
  const auto paused = ai::ai_settings_snapshot(ai).ollama_paused_pipelines;
  const auto all = TRY(all_pipelines(p));
  std::vector<PipelineRef> out;
  // Follows the order of the settings list. Ids whose pipeline was deleted or switched on again
  // are skipped here but stay in the settings.
  for (const auto& id : paused) {
    auto it = std::ranges::find_if(all, [&](const Workflow& wf) { return wf.id == id; });
    if (it != all.end() && !it->enabled) out.push_back({it->id, it->name});
  }
  return out;
}

asio::awaitable<core::Result<core::OrderedJson>> ollama_set_offline(Caller caller,
                                                                    std::shared_ptr<Pipelines> p,
                                                                    ai::AiHost host) {
  auto before = all_pipelines(*p);
  if (!before) co_return std::unexpected(std::move(before).error());
  std::vector<PipelineRef> switched_off;
  // Works on a copy, as the fields change before the save. A pipeline that is already off is
  // passed over and not added to the paused list, so going online won't switch on something the
  // user had turned off.
  for (Workflow wf : *before) {
    if (!wf.enabled || !needs_local_ai(*p, wf)) continue;
    wf.enabled = false;
    wf.updated_at = now();
    if (auto saved = save(*p, wf); !saved) co_return std::unexpected(std::move(saved).error());
    switched_off.push_back({wf.id, wf.name});
  }
  // Read a second time so that `keep` can drop the ids of pipelines that no longer exist.
  auto after = all_pipelines(*p);
  if (!after) co_return std::unexpected(std::move(after).error());
  auto applied = ai::update_ai_settings(*host.ai, [&](ai::AiSettings& s) {
    s.ollama_offline = true;
    std::vector<std::string> list;
    // Keeps an id once and only if its pipeline exists. With A and B noted earlier, B deleted
    // since, and C and A switched off now, the new list is A, C.
    auto keep = [&](const std::string& id) {
      const bool exists = std::ranges::any_of(*after, [&](const Workflow& wf) { return wf.id == id; });
      if (exists && std::ranges::find(list, id) == list.end()) list.push_back(id);
    };
    for (const auto& id : s.ollama_paused_pipelines) keep(id);
    for (const auto& r : switched_off) keep(r.id);
    s.ollama_paused_pipelines = std::move(list);
  });
  if (!applied) co_return std::unexpected(std::move(applied).error());
  after_pipelines_change(caller, *p);
  refresh(*p);
  set_usage_offline(*host.ai, true);

  const ai::OllamaEndpoint endpoint = ai::ollama_endpoint(*host.ai);
  auto loaded = co_await ai::ollama_loaded_models(endpoint);
  // Unloading is an attempt only: without a list it is skipped, a failed unload is ignored, and
  // the switch goes on. From here on trouble with Ollama can at most end up in the note.
  if (loaded)
    for (const auto& m : *loaded) (void)co_await ai::ollama_unload_model(0, endpoint, m.name);
  std::optional<std::string> note;
  // A server elsewhere gets a note and is left running. A local one that doesn't answer needs no
  // stopping and no note; one that answers is stopped.
  if (!ai::ollama_host_is_local(endpoint.base)) {
    note = fmt::format("Ollama runs at {}, not on this computer, so Talvick can't quit it. Talvick won't "
                       "use it while it's offline.",
                       endpoint.base);
  } else if (auto version = co_await ai::ollama_version(endpoint); version) {
    const std::string base = endpoint.base;
    // The lambda owns its copy of the address, as it runs on the blocking pool and not in this
    // coroutine.
    std::function<core::Result<std::size_t>()> work = [base] { return ai::stop_local_ollama_server(base); };
    auto stopped = co_await ai::on_blocking_pool<core::Result<std::size_t>>(*host.runtime, std::move(work));
    if (!stopped) {
      note = fmt::format("Talvick couldn't quit Ollama ({}); quit it yourself to free its memory. Talvick "
                         "won't use it while it's offline.",
                         stopped.error().message);
    } else {
      // Whether the server still answers decides, not the count that stopping returned. Asking
      // every 500 ms for 6 s makes about 12 tries at most; the first one without an answer ends
      // the wait and leaves the note empty.
      const auto deadline = std::chrono::steady_clock::now() + 6s;
      for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
          note = fmt::format("Ollama is still answering: something keeps it running (for example {}). Its "
                             "models were unloaded, and Talvick won't use it while it's offline.",
                             "a service");
          break;
        }
        co_await core::async_sleep(500ms);
        auto again = co_await ai::ollama_version(endpoint);
        if (!again) break;
      }
    }
  }
  ai::emit_ai_launch(host, {ai::LaunchState::Kind::Offline});
  core::OrderedJson out = core::OrderedJson::object();
  out["switchedOff"] = refs_ordered(switched_off);
  out["note"] = note ? core::OrderedJson(*note) : core::OrderedJson(nullptr);
  co_return out;
}

asio::awaitable<core::Result<core::OrderedJson>> ollama_set_online(Caller caller,
                                                                   std::shared_ptr<Pipelines> p,
                                                                   ai::AiHost host,
                                                                   std::vector<std::string> restore) {
  // Has to be copied before the update, which clears the list in the settings.
  const auto paused = ai::ai_settings_snapshot(*host.ai).ollama_paused_pipelines;
  auto applied = ai::update_ai_settings(*host.ai, [](ai::AiSettings& s) {
    s.ollama_offline = false;
    s.ollama_paused_pipelines.clear();
  });
  if (!applied) co_return std::unexpected(std::move(applied).error());
  set_usage_offline(*host.ai, false);
  // The outcome is only reported: pipelines are restored even if the launch didn't succeed.
  const ai::LaunchState launch = co_await ai::launch_ollama(host, true);
  std::vector<PipelineRef> switched_on;
  core::OrderedJson refused = core::OrderedJson::array();
  for (const auto& id : paused) {
    // `restore` can only narrow the paused list. An id that was not paused has no effect here.
    if (std::ranges::find(restore, id) == restore.end()) continue;
    std::optional<Workflow> wf;
    {
      // Read after the launch, since the pipeline may have changed during the wait. The block
      // gives the lock back before the checks and before save, which takes it itself.
      auto locked = store::lock_open_store(*p->store);
      if (!locked) co_return std::unexpected(std::move(locked).error());
      auto read = store::load_workflow(*(*locked)->db, id);
      if (!read) co_return std::unexpected(std::move(read).error());
      wf = std::move(*read);
    }
    // A pipeline that was deleted or is already on appears in neither list of the answer.
    if (!wf || wf->enabled) continue;
    if (auto reason = restore_refusal(*p, *host.ai, *wf)) {
      core::OrderedJson o = core::OrderedJson::object();
      o["id"] = wf->id;
      o["name"] = wf->name;
      o["reason"] = *reason;
      refused.push_back(std::move(o));
      continue;
    }
    wf->enabled = true;
    wf->updated_at = now();
    if (auto saved = save(*p, *wf); !saved) co_return std::unexpected(std::move(saved).error());
    switched_on.push_back({wf->id, wf->name});
  }
  after_pipelines_change(caller, *p);
  refresh(*p);
  core::OrderedJson out = core::OrderedJson::object();
  out["launch"] = ai::launch_state_to_json(launch);
  out["switchedOn"] = refs_ordered(switched_on);
  out["notSwitchedOn"] = std::move(refused);
  co_return out;
}

}  // namespace talvick::pipelines::service
