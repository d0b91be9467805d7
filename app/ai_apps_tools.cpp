// The bodies of the AI apps' read tools, over the application's shared states: the newest
// snapshot, the history, the pipelines and their step catalog, the accounts, the MCP servers and
// the email lists. The pure bodies live in mcp_server/tools and mcp_server/pipeline_tools.
#include "app/ai_apps_tools.h"

#include <map>

#include "actions/actions.h"
#include "actions/caches.h"
#include "actions/log.h"
#include "actions/policy.h"
#include "actions/startup.h"
#include "ai/ai.h"
#include "ai/ollama_launch.h"
#include "core/unicode.h"
#include "ai/machine_snapshot.h"
#include "core/runtime.h"
#include "core/text.h"
#include "pipelines/registry/catalog.h"
#include "monitor/hardware.h"
#include "monitor/history.h"
#include "monitor/sampler.h"
#include "monitor/tabs.h"
#include "monitor/wanted.h"
#include "app/background.h"
#include "browser/tabs.h"
#include "ai/cloud_questions.h"
#include "mcp_server/pipeline_tools/pipeline_tools.h"
#include "mcp_server/tools/tools.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/mailbox/email_lists.h"
#include "pipelines/mcp/services.h"
#include "pipelines/proposal/fingerprint.h"
#include "pipelines/proposal/restricted.h"
#include "pipelines/service/drafts.h"
#include "pipelines/store/document.h"
#include "pipelines/store/store.h"
#include "mcp_server/suggestions.h"

namespace talvick::app {

namespace {

using core::Json;
namespace asio = core::asio;
using mcp_server::server::ToolBodies;

// Both a missing snapshot state and a sampler that stays silent for the whole wait end in this
// message.
constexpr std::string_view kNoSample = "Talvick hasn't taken its first sample yet. Try again in a second.";

// The history calls take unsigned times. A negative clock reading becomes 0 here, because a plain
// cast would wrap it to a huge time far in the future.
std::uint64_t now_ms(core::Clock& clock) {
  auto ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The newest snapshot, waiting a little for the sampler's first one.
asio::awaitable<core::Result<monitor::LatestSnapshot::Ref>> first_sample(States& states) {
  auto latest = states.get<monitor::LatestSnapshot>();
  // At most 30 looks with 100 ms after each, so the caller gets an error after about 3 seconds.
  // With no snapshot state registered the loop doesn't run at all and the error comes at once.
  for (int i = 0; i < 30 && latest; ++i) {
    if (auto snapshot = latest->copy()) co_return snapshot;
    co_await core::async_sleep(std::chrono::milliseconds(100));
  }
  co_return core::fail(core::ErrorKind::Unavailable, std::string(kNoSample));
}

// The state can exist without a step registry, and that counts as unavailable too. Callers rely on
// this check: they dereference the registry without testing it again. The shared pointer keeps the
// pipelines alive across their suspensions.
core::Result<std::shared_ptr<pipelines::engine::Pipelines>> pipelines_of(States& states) {
  auto p = states.get<pipelines::engine::Pipelines>();
  if (!p || !p->registry) return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable: no database");
  return p;
}

// Each source is optional. A store that is missing, or a list that can't be read, leaves its part
// empty or at 0, and the call still answers with the rest.
Json connected_services(States& states) {
  std::vector<std::string> services;
  std::vector<mcp_server::McpServerTools> servers;
  std::size_t email_lists = 0;
  if (auto p = states.get<pipelines::engine::Pipelines>(); p && p->store) {
    if (auto accounts = pipelines::auth::list_account_records(*p->store))
      for (const auto& a : *accounts) services.push_back(a.provider);
    // Maps a server's key to its index in `servers`, which groups the tools and keeps the order of
    // first appearance. With tools from A, B, A the first two open entries 0 and 1, and the third
    // finds index 0 again and adds its name there. The size is read before the push, so it is the
    // index of the entry about to be added.
    std::map<std::string, std::size_t> at;
    for (auto& offered : pipelines::mcp::approved_server_tools(*p->store)) {
      auto [it, fresh] = at.try_emplace(offered.server, servers.size());
      if (fresh) servers.push_back({offered.server_name, {}});
      servers[it->second].tools.push_back(offered.tool.name);
    }
    // The lock is only tried. When the store isn't obtained or the lists fail to load, the count
    // stays 0 and the answer goes out without them.
    if (auto locked = pipelines::store::try_lock_open_store(*p->store))
      if (auto lists = pipelines::mailbox::load_email_lists(*(**locked).db)) email_lists = lists->size();
  }
  return mcp_server::connected_services_json(services, servers, email_lists);
}

// The name and the arguments are taken by value, so this coroutine's frame owns them across
// suspensions. `states` and `clock` are references and must outlive the call. The tools that need
// no pipelines are answered first, so they still work when there is no database.
asio::awaitable<core::Result<Json>> read_tool(States& states, core::Clock& clock, std::string tool, Json args) {
  if (tool == "machine_summary" || tool == "list_apps" || tool == "app_detail") {
    auto sampled = co_await first_sample(states);
    if (!sampled) co_return std::unexpected(sampled.error());
    // This reference points into the snapshot that `sampled` shares, so `sampled` has to stay in
    // scope for as long as the apps are used.
    const monitor::Snapshot& snapshot = **sampled;
    if (tool == "list_apps")
      co_return mcp_server::top_apps_tool(snapshot.apps, mcp_server::sort_by_arg(args), mcp_server::limit_arg(args));
    if (tool == "app_detail") {
      auto app = mcp_server::find_running_app(snapshot.apps, args);
      if (!app) co_return std::unexpected(app.error());
      co_return mcp_server::process_groups_tool(**app);
    }
    // Without a history the digest keeps its default value, and the summary is made from the
    // snapshot alone.
    monitor::HistoryDigest digest;
    if (auto history = states.get<monitor::History>()) digest = monitor::history_digest(*history, now_ms(clock));
    co_return ai::machine_snapshot_for_ai(snapshot, digest);
  }
  if (tool == "history") {
    auto history = states.get<monitor::History>();
    if (!history) co_return core::fail(core::ErrorKind::Unavailable, "history unavailable");
    // The same parsed window selects the points and is passed to the formatter, so the answer
    // describes the range it was really read for.
    const auto minutes = mcp_server::history_minutes_arg(args);
    auto points = mcp_server::history_tool_points(*history, now_ms(clock), minutes);
    if (!points) co_return std::unexpected(points.error());
    co_return mcp_server::history_tool(*points, minutes);
  }
  if (tool == "hardware") co_return mcp_server::local_ai_fit_tool(monitor::hardware_info_cached());
  if (tool == "connected_services") co_return connected_services(states);
  // Everything below needs the pipelines. Without them, a tool name that nobody handles also ends
  // with this error and doesn't reach the last line.
  auto p = pipelines_of(states);
  if (!p) co_return std::unexpected(p.error());
  if (tool == "list_flows") {
    auto summaries = mcp_server::pipeline_summaries(**p);
    if (!summaries) co_return std::unexpected(summaries.error());
    co_return mcp_server::flows_answer_json(*summaries);
  }
  // An argument that is absent and one that isn't a string both count as not given, so a wrong
  // type drops the filter and raises no error. The view points into `args`, which lives in this
  // frame until the answer is made.
  const auto text = [&](const char* key) -> std::optional<std::string_view> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  if (tool == "list_step_types") co_return mcp_server::list_step_types_tool(*(*p)->registry, text("category"), text("query"));
  if (tool == "step_type_detail") {
    // The key is tested first because indexing a non-const object with a missing key would insert
    // a null. Types that can't be read as a list of strings become an empty list for the tool to
    // answer.
    auto types = mcp_server::string_items_arg(args.contains("types") ? &args["types"] : nullptr);
    co_return mcp_server::step_type_detail_tool(*(*p)->registry, types.value_or(std::vector<std::string>{}));
  }
  if (tool == "check_pipeline") {
    auto draft = mcp_server::server::read_draft_argument(args, "pipeline");
    if (!draft) co_return std::unexpected(draft.error());
    // The check runs with default AI settings when the AI state isn't there.
    ai::AiSettings settings;
    if (auto ai = states.get<ai::Ai>()) settings = ai::ai_settings_snapshot(*ai);
    co_return mcp_server::check_pipeline_report(mcp_server::check_pipeline_tool(**p, settings, *draft));
  }
  co_return core::fail(core::ErrorKind::Unavailable, std::string(mcp_server::server::kNotInThisBuild));
}

// The sampler reads connections only for apps someone waits for: the app is marked as wanted
// and the sampler woken on every look, and the first snapshot taken after the start that holds
// the app's connections is the answer. A snapshot from before the ask is never used.
constexpr core::Millis kConnectionsWithinMs = 4000;
// The deadline is tested after a look, so the wait ends with one: looks at 0, 250, 500 and so on,
// with the last at or just past 4000 ms.
constexpr std::chrono::milliseconds kConnectionsLookEvery{250};

// `app_id` is a reference, so the string behind it must live until the wait is over. `prepare`
// passes the id inside the snapshot it holds and awaits this call directly, which keeps it alive.
asio::awaitable<core::Result<monitor::AppConnections>> wanted_connections(States& states, core::Clock& clock,
                                                                          const std::string& app_id) {
  auto latest = states.get<monitor::LatestSnapshot>();
  auto wanted = states.get<monitor::WantedApps>();
  auto background = states.get<Background>();
  // Two clocks on purpose. The start is wall time because it is compared with the snapshots'
  // timestamps; the deadline is monotonic, so a change of the system time can't stretch or cut the
  // wait.
  const core::Millis started = clock.now_ms();
  const core::Millis deadline = clock.monotonic_ms() + kConnectionsWithinMs;
  for (;;) {
    if (wanted) wanted->mark(app_id, clock.monotonic_ms());
    if (background) background->sampler_wake.wake_fresh(clock.now_ms());
    if (auto snapshot = latest ? latest->copy() : nullptr;
        snapshot && static_cast<core::Millis>(snapshot->timestamp_ms) > started) {
      // A fresh snapshot without an entry for this app doesn't end the wait, since the sampler may
      // have started it before seeing the mark. An entry that is found is the answer whatever it
      // holds, even no connections.
      if (auto it = snapshot->connections.find(app_id); it != snapshot->connections.end()) co_return it->second;
    }
    if (clock.monotonic_ms() >= deadline) break;
    co_await core::async_sleep(kConnectionsLookEvery);
  }
  co_return core::fail(core::ErrorKind::Unavailable, "Talvick couldn't read that app's connections in time.");
}

// The pipeline the app names: its name and the stored ones compared trimmed of white space and
// lower-cased, the first in list order.
core::Result<const mcp_server::PipelineSummary*> find_pipeline_by_name(
    const Json& args, const std::vector<mcp_server::PipelineSummary>& summaries) {
  auto it = args.find("name");
  const std::string_view given =
      it != args.end() && it->is_string() ? core::trim_white_space(it->get_ref<const std::string&>()) : "";
  // A missing name, one that isn't a string and one made only of white space all end here.
  if (given.empty()) return core::fail(core::ErrorKind::InvalidInput, "\u201cname\u201d is missing.");
  const std::string wanted = core::to_lower(given);
  // The result points into `summaries`, so the caller must keep that list alive and unchanged
  // while it uses the pointer. As an example, a given " Daily Mail " finds a stored "daily mail".
  for (const auto& s : summaries)
    if (core::to_lower(core::trim_white_space(s.name)) == wanted) return &s;
  return core::fail(core::ErrorKind::NotFound, "No pipeline is called \u201c" + mcp_server::one_line_text(given, 60) +
                                                   "\u201d. list_flows shows the names.");
}

// run_flow and get_pipeline: what the user is asked, and what is done once allowed. What the
// app gets from get_pipeline is the preview itself, byte for byte.
asio::awaitable<core::Result<mcp_server::server::PreparedCall>> prepare(States& states, core::Clock& clock,
                                                                       std::string tool, Json args,
                                                                       std::string client) {
  // These two tools collect their data before the user is asked, so the preview can show exactly
  // what would leave. An error here means the user isn't asked at all.
  if (tool == "browser_sites" || tool == "app_connections") {
    auto sampled = co_await first_sample(states);
    if (!sampled) co_return std::unexpected(sampled.error());
    // This shared reference keeps the apps alive through the wait for connections below. `found`
    // and the id passed to the wait both point into it, even after the sampler has published newer
    // snapshots.
    auto snapshot = *sampled;
    auto app = mcp_server::find_running_app(snapshot->apps, args);
    if (!app) co_return std::unexpected(app.error());
    const monitor::AppUsage& found = **app;
    Json answer;
    mcp_server::server::PreparedCall call;
    if (tool == "browser_sites") {
      std::vector<browser::BrowserRecord> records;
      if (auto tabs = states.get<browser::BrowserTabs>())
        for (auto& e : tabs->copy()) records.push_back(e);
      auto matched = monitor::match_tabs_to_apps(records, snapshot->apps, {found.id});
      auto it = matched.find(found.id);
      auto site_tabs = it == matched.end() ? std::vector<mcp_server::SiteTab>{} : mcp_server::site_tabs(it->second);
      // No tabs is an error and not an empty answer, so the user isn't asked to allow sharing an
      // empty list. With no browser state the records are empty and the call ends here too.
      if (site_tabs.empty())
        co_return core::fail(core::ErrorKind::NotFound, "Talvick doesn't see any tabs of " + found.name +
                                                            ". Its browser extension has to be connected to that browser.");
      answer = mcp_server::browser_sites_tool(found, site_tabs);
      call.title = "The sites open in " + found.name;
    } else {
      auto connections = co_await wanted_connections(states, clock, found.id);
      if (!connections) co_return std::unexpected(connections.error());
      answer = mcp_server::app_connections_tool(found.name, *connections);
      call.title = "Who " + found.name + " is talking to";
    }
    // The redaction comes before the text is made, and both the preview and the app's answer are
    // taken from that one text. Redacting later would let the two differ.
    std::vector<std::string> redactions;
    if (auto registry = states.get<mcp_server::AiAppsRegistry>())
      answer = ai::redact_json(answer, registry->context->identifying, redactions);
    call.preview = core::to_pretty_json_text(answer);
    // The answer is the text already shown. Tabs or connections that change while the user decides
    // don't get into it. The captures of a coroutine lambda live in the closure and not in the
    // coroutine's frame, so whoever calls `run` must keep the function object until the awaited
    // call has finished. The same holds for the other two `run` bodies below.
    call.run = [text = call.preview]() -> asio::awaitable<core::Result<Json>> { co_return Json(text); };
    co_return call;
  }
  // Unknown names are turned away before the pipelines are looked up, so their error is the same
  // with or without a database.
  if (tool != "get_pipeline" && tool != "run_flow")
    co_return core::fail(core::ErrorKind::Unavailable, std::string(mcp_server::server::kNotInThisBuild));
  auto p = pipelines_of(states);
  if (!p) co_return std::unexpected(p.error());
  auto summaries = mcp_server::pipeline_summaries(**p);
  if (!summaries) co_return std::unexpected(summaries.error());
  auto named = find_pipeline_by_name(args, *summaries);
  if (!named) co_return std::unexpected(named.error());
  // Points into `summaries`, which stays in this frame until the return. The `run` body for
  // run_flow outlives that, so it copies the id and the name.
  const mcp_server::PipelineSummary* found = *named;
  mcp_server::server::PreparedCall call;
  if (tool == "run_flow") {
    call.title = "Run the pipeline \u201c" + found->name + "\u201d";
    call.preview = "Runs \u201c" + found->name + "\u201d now. Steps that ask first will still ask you.";
    // The run starts only when this body is called, after the user's consent. The captured shared
    // pointer keeps the pipelines alive for however long that takes. The answer says that the run
    // was started, not how it ended.
    call.run = [p = *p, id = found->id, name = found->name]() -> asio::awaitable<core::Result<Json>> {
      auto ran = pipelines::service::run_now(*p, id);
      if (!ran) co_return core::fail(core::ErrorKind::Other, "Talvick couldn't run it: " + ran.error().message);
      co_return Json{{"pipeline", name}, {"started", true}};
    };
    co_return call;
  }
  auto registry = states.get<mcp_server::AiAppsRegistry>();
  if (!registry) co_return core::fail(core::ErrorKind::Unavailable, std::string(mcp_server::server::kNotInThisBuild));
  // The handle is numbered before the user is asked, so a declined read uses up its number too;
  // it is kept only once the user allowed the read.
  const std::string handle = registry->suggestions->new_handle();
  auto shared = pipelines::service::share_for_change(**p, found->id, handle);
  if (!shared) co_return std::unexpected(shared.error());
  call.title = "Read the pipeline \u201c" + shared->shared.name + "\u201d";
  call.preview = shared->text;
  // The reading kept here is what propose_change later looks up by client and handle, and whose
  // fingerprint it compares with the stored pipeline. If the user declines, this body doesn't run,
  // and the handle is answered as not valid.
  call.run = [suggestions = registry->suggestions, client, handle, text = shared->text,
              reading = shared->shared]() -> asio::awaitable<core::Result<Json>> {
    suggestions->remember_handle(client, handle, reading);
    co_return Json(text);
  };
  co_return call;
}

// A text argument: a string that is not blank, trimmed.
core::Result<std::string> text_arg(const Json& args, const char* key) {
  // No conversion is done: the number 5 is refused just like a missing key. "  abc " gives "abc",
  // and a string of blanks counts as missing.
  auto it = args.find(key);
  if (it != args.end() && it->is_string()) {
    std::string trimmed(core::trim(it->get_ref<const std::string&>()));
    if (!trimmed.empty()) return trimmed;
  }
  return core::fail(core::ErrorKind::InvalidInput, std::string("\u201c") + key + "\u201d is missing.");
}

using mcp_server::server::ProposalAnswer;
using mcp_server::SuggestionStatus;

// The task is detached, so it takes shared pointers by value to keep both objects alive until it
// wakes. The extra second puts the wake-up past the end of the card's lifetime, not right on the
// edge. It carries no card id, because the sweep isn't tied to the card that started the timer.
asio::awaitable<void> expiry_timer(std::shared_ptr<mcp_server::WaitingSuggestions> suggestions,
                                   std::shared_ptr<mcp_server::AiAppsStore> store) {
  co_await core::async_sleep(suggestions->lifetime() + std::chrono::seconds(1));
  suggestions->expire_due(*store);
}

// The names of the steps the user sees on the canvas, the first 12, and whether one is code.
void card_steps(const pipelines::registry::Registry& registry, const Json& document, mcp_server::SuggestionCard& card) {
  using pipelines::store::NodeKind;
  std::vector<std::string> names;
  if (document.contains("nodes") && document["nodes"].is_array())
    for (const auto& node : document["nodes"]) {
      // This is the app's raw JSON and not a parsed pipeline, so each level is tested before it is
      // read. Nodes without a usable type id, and types the catalog doesn't know, are left out of
      // the card.
      if (!node.is_object() || !node.contains("typeId") || !node["typeId"].is_string()) continue;
      const auto& type_id = node["typeId"].get_ref<const std::string&>();
      const auto* type = pipelines::registry::find_type(registry, type_id);
      if (!type) continue;
      // Kinds that aren't steps of the flow are neither named nor counted in `more_steps`.
      if (type->kind == NodeKind::Provider || type->kind == NodeKind::Account || type->kind == NodeKind::Service ||
          type->kind == NodeKind::Note || type->kind == NodeKind::Group)
        continue;
      // Set while all the nodes are walked, before the names are cut to 12, so a script in place
      // 15 still marks the card as having code.
      if (type_id == "custom.script") card.has_code = true;
      names.push_back(std::string(type->name));
    }
  // The remainder has to be counted before the resize: 15 names give 3 more steps and a list of
  // 12. After the resize it would come out as 0.
  card.more_steps = names.size() > 12 ? names.size() - 12 : 0;
  if (names.size() > 12) names.resize(12);
  card.steps = std::move(names);
}

// propose_action: a card in the actions subsystem, matched by name among the candidates of its
// kind; action_status: what became of it.
asio::awaitable<core::Result<ProposalAnswer>> propose_action(States& states, core::Runtime& runtime,
                                                              const AiAppEmit& emit, std::string tool, Json args,
                                                              std::string client) {
  auto actions = states.get<actions::Actions>();
  if (!actions) co_return core::fail(core::ErrorKind::Unavailable, std::string(mcp_server::server::kNotInThisBuild));
  // Answered before any sample is taken or anything is scanned. The history is optional and is
  // passed as a raw pointer, null when absent; the local shared pointer keeps it alive during the
  // call.
  if (tool == "action_status") {
    auto id = text_arg(args, "id");
    if (!id) co_return std::unexpected(id.error());
    auto history = states.get<monitor::History>();
    co_return ProposalAnswer{actions::proposal_status(*actions, history.get(), *id), mcp_server::Outcome::Answered};
  }
  auto kind = text_arg(args, "kind");
  if (!kind) co_return std::unexpected(kind.error());
  if (*kind != "quit_app" && *kind != "turn_off_startup_item" && *kind != "clear_cache")
    co_return core::fail(core::ErrorKind::InvalidInput,
                         "\u201ckind\u201d must be quit_app, turn_off_startup_item or clear_cache.");
  auto target_arg = text_arg(args, "target");
  if (!target_arg) co_return std::unexpected(target_arg.error());
  // The matching and the error messages below use this one-line form, limited to 120, and not the
  // raw argument.
  const std::string target = mcp_server::one_line_text(*target_arg, 120);
  auto reason_arg = text_arg(args, "reason");
  if (!reason_arg) co_return std::unexpected(reason_arg.error());
  const std::string reason = mcp_server::one_line_text(*reason_arg, 300);
  auto sampled = co_await first_sample(states);
  if (!sampled) co_return core::fail(core::ErrorKind::Unavailable, "no sample yet");
  // A copy, so the running names, the candidates and the proposals all work from the same apps
  // although newer snapshots can arrive while the scans are running.
  const std::vector<monitor::AppUsage> apps = (*sampled)->apps;
  const char* home = std::getenv("HOME");
  if (!home || !*home) co_return core::fail(core::ErrorKind::Unavailable, "no home folder");
  // Carries the results of both scans back from a single trip to the blocking pool.
  struct Inputs {
    std::vector<actions::StartupItem> startup;
    std::vector<actions::CacheEntry> caches;
  };
  std::vector<std::string> running;
  for (const auto& a : apps) running.push_back(a.name);
  // The closure runs elsewhere, so it owns what it uses: a shared pointer to the actions, the home
  // folder as its own string and a copy of the running names. Running the scans on the blocking
  // pool keeps them from holding up the other coroutines.
  std::function<Inputs()> gather = [actions, folder = std::string(home), running] {
    return Inputs{actions::scan_startup_items(*actions), actions::scan_known_caches(*actions, folder, running)};
  };
  auto gathering = ai::on_blocking_pool<Inputs>(runtime, std::move(gather));
  const Inputs inputs = co_await std::move(gathering);
  auto candidates = actions::build_candidates(apps, target, inputs.startup, inputs.caches);
  const std::string wanted = core::to_lower(core::trim(target));
  // The lookups below give a null for a missing key, and a null isn't a string, so an absent field
  // can't match.
  const auto same = [&](const Json& v) {
    return v.is_string() && core::to_lower(core::trim(v.get_ref<const std::string&>())) == wanted;
  };
  std::vector<std::string> matches;
  // The candidates group their entries under these keys, which are spelled differently from the
  // kinds the app sends. The kind was checked above, so the last branch can only mean a startup
  // item.
  const char* list = *kind == "quit_app" ? "quitApp" : *kind == "clear_cache" ? "clearCache" : "turnOffStartupItem";
  if (candidates.json.contains(list))
    for (const auto& c : candidates.json[list]) {
      // An app is matched by its name alone. A startup item or a cache is matched by its name or
      // by its id without the prefix, so "startup:abc" is found by "abc". The prefix's length is
      // cut off unseen, and `substr` throws for an id shorter than that, so the ids must keep
      // their prefixes.
      bool hit = false;
      if (*kind == "quit_app") hit = same(c.value("app", Json()));
      if (*kind == "turn_off_startup_item")
        hit = same(c.value("program", Json())) ||
              (c.contains("id") && same(Json(c["id"].get<std::string>().substr(std::string("startup:").size()))));
      if (*kind == "clear_cache")
        hit = same(c.value("cache", Json())) ||
              (c.contains("id") && same(Json(c["id"].get<std::string>().substr(std::string("cache:").size()))));
      if (hit) matches.push_back(c["id"].get<std::string>());
    }
  // Exactly one match is needed. Several matches are turned down like none, so a card isn't made
  // for a target that the name leaves open.
  if (matches.size() != 1) {
    if (*kind == "quit_app") co_return core::fail(core::ErrorKind::NotFound, "No running app is called \u201c" + target + "\u201d.");
    if (*kind == "turn_off_startup_item")
      co_return core::fail(core::ErrorKind::NotFound, "No startup item called \u201c" + target + "\u201d is turned on.");
    co_return core::fail(core::ErrorKind::NotFound, "Talvick doesn't know a cache called \u201c" + target +
                                                        "\u201d, or it's too small to be worth clearing.");
  }
  // `at` throws for an unknown key, so each id listed in the candidates' JSON must also be a key
  // of their targets.
  std::vector<actions::ChosenTarget> chosen{{candidates.targets.at(matches[0]), reason}};
  auto made = actions::make_proposals(*actions, apps, inputs.caches, chosen, client);
  if (made.empty()) co_return core::fail(core::ErrorKind::NotFound, "That app isn't running any more.");
  const auto& proposal = made.back();
  // The callback may be empty. Going through text turns the proposal's JSON into the `Json` type
  // that the callback takes.
  if (emit) emit("actions_external", Json::parse(actions::proposal_json(proposal).dump()));
  // A refused proposal is still an answer and not an error. The app gets the status "refused" with
  // the reason, where a proposal open for a decision has "waiting_for_user" and a null reason.
  Json answer = {{"id", proposal.id},
                 {"note", "Shown as a card in Talvick. The user approves or dismisses it there; check with action_status."},
                 {"refused_because", proposal.refused ? Json(*proposal.refused) : Json(nullptr)},
                 {"status", proposal.refused ? "refused" : "waiting_for_user"},
                 {"title", proposal.title}};
  co_return ProposalAnswer{std::move(answer), mcp_server::Outcome::CardShown};
}

// A type the catalog doesn't know is shown by its id, so the step still appears in the summary.
std::string step_name(const pipelines::registry::Registry& registry, const pipelines::store::Node& node) {
  const auto* type = pipelines::registry::find_type(registry, node.type_id);
  return type ? std::string(type->name) : node.type_id;
}

// What a change does, in the lines its card shows and the app is told.
std::vector<std::string> change_summary_lines(const pipelines::registry::Registry& registry,
                                              const pipelines::store::Workflow& stored,
                                              const pipelines::service::AppliedChange& a) {
  // The order is fixed: additions, removals, changed steps, then rewiring. The list can be empty,
  // for example when only a note was added.
  std::vector<std::string> lines;
  auto find = [](const std::vector<pipelines::store::Node>& nodes, const std::string& id) -> const pipelines::store::Node* {
    for (const auto& n : nodes)
      if (n.id == id) return &n;
    return nullptr;
  };
  // Six names joined, then " and {} more"; notes are never named.
  auto names = [&](const std::vector<pipelines::store::Node>& nodes, const std::vector<std::string>& ids) {
    // Ids that aren't found and notes are dropped before counting, so the remainder covers
    // nameable steps only. Eight such steps give six names and " and 2 more".
    std::vector<std::string> found;
    for (const auto& id : ids)
      if (auto* n = find(nodes, id); n && n->kind != pipelines::store::NodeKind::Note) found.push_back(step_name(registry, *n));
    std::string text;
    for (std::size_t i = 0; i < found.size() && i < 6; ++i) text += (i ? ", " : "") + found[i];
    if (found.size() > 6) text += " and " + std::to_string(found.size() - 6) + " more";
    return text;
  };
  // Added steps exist only in the changed pipeline and removed ones only in the stored one, so
  // each list is looked up on its own side. Swapped, both would come out empty.
  if (auto added = names(a.pipeline.nodes, a.added_nodes); !added.empty()) lines.push_back("Adds " + added);
  if (auto removed = names(stored.nodes, a.removed_nodes); !removed.empty()) lines.push_back("Removes " + removed);
  for (std::size_t i = 0; i < a.changed_nodes.size() && i < 6; ++i) {
    const auto& [id, titles] = a.changed_nodes[i];
    auto* n = find(a.pipeline.nodes, id);
    if (!n) continue;
    std::string joined;
    for (std::size_t t = 0; t < titles.size(); ++t) joined += (t ? ", " : "") + titles[t];
    lines.push_back("Changes " + step_name(registry, *n) + ": " + joined);
  }
  // The loop above covers the first six changed steps, one line each. With nine of them, this line
  // says "Changes 3 more steps".
  if (a.changed_nodes.size() >= 7) lines.push_back("Changes " + std::to_string(a.changed_nodes.size() - 6) + " more steps");
  const std::size_t rewired = a.added_edges.size() + a.removed_edges.size();
  // Adding or removing a step normally moves connections as well, so they are mentioned only when
  // no step came or went. A connection that is moved counts twice, once removed and once added:
  // "Rewires 2 connections".
  if (a.added_nodes.empty() && a.removed_nodes.empty() && rewired > 0)
    lines.push_back("Rewires " + std::to_string(rewired) + " connection" + (rewired == 1 ? "" : "s"));
  return lines;
}

// Whether the change adds or changes a step of custom code.
bool change_has_code(const pipelines::service::AppliedChange& a) {
  // Only the resulting pipeline is searched, so removing a script doesn't count, and neither does
  // a script that the change leaves alone.
  return std::ranges::any_of(a.pipeline.nodes, [&](const pipelines::store::Node& n) {
    return n.type_id == "custom.script" &&
           (std::ranges::find(a.added_nodes, n.id) != a.added_nodes.end() ||
            std::ranges::any_of(a.changed_nodes, [&](const auto& c) { return c.first == n.id; }));
  });
}

asio::awaitable<core::Result<ProposalAnswer>> propose(States& states, std::string tool, Json args, std::string client) {
  auto registry = states.get<mcp_server::AiAppsRegistry>();
  if (!registry) co_return core::fail(core::ErrorKind::Unavailable, std::string(mcp_server::server::kNotInThisBuild));
  // Both references point into objects held by `registry`, which stays in this frame until the
  // end. The expiry timers outlive the frame and so get the shared pointers instead.
  auto& suggestions = *registry->suggestions;
  auto& log = *registry->store;
  if (tool == "pipeline_status") {
    auto id = text_arg(args, "id");
    if (!id) co_return std::unexpected(id.error());
    // Done before the lookup, so that a pipeline edited since the read is reported as stale now
    // and not as still waiting.
    if (auto p = states.get<pipelines::engine::Pipelines>()) mark_stale_changes(*registry, *p);
    // The search includes the client, so an id that belongs to another app is answered as if it
    // didn't exist.
    auto found = suggestions.find(*id, client, log);
    if (!found) co_return core::fail(core::ErrorKind::NotFound, "No pipeline proposed by this app has that id.");
    Json answer = {{"id", *id}, {"status", mcp_server::suggestion_status_name(found->status)}};
    switch (found->status) {
      case SuggestionStatus::Added:
        answer["note"] = "Saved switched off. The user finishes its settings and switches it on in Talvick.";
        answer["pipeline"] = found->status_text;
        break;
      case SuggestionStatus::Withdrawn:
        answer["note"] = "The user turned AI apps off or removed this app.";
        break;
      case SuggestionStatus::Accepted:
        answer["note"] = "Saved and switched off. The user switches it on again in Talvick.";
        answer["pipeline"] = found->status_text;
        break;
      case SuggestionStatus::Stale:
        answer["note"] =
            "The pipeline changed in Talvick after you read it. Call get_pipeline again if the user still wants the "
            "change.";
        break;
      case SuggestionStatus::Undone:
        answer["note"] = "The user accepted the change, then put the pipeline back as it was.";
        break;
      // The remaining states go out with their name only, without a note.
      default:
        break;
    }
    co_return ProposalAnswer{std::move(answer), mcp_server::Outcome::Answered};
  }
  auto p = pipelines_of(states);
  if (!p) co_return std::unexpected(p.error());
  if (tool == "propose_pipeline") {
    auto draft = mcp_server::server::read_draft_argument(args, "pipeline");
    if (!draft) co_return std::unexpected(draft.error());
    ai::AiSettings settings;
    if (auto ai = states.get<ai::Ai>()) settings = ai::ai_settings_snapshot(*ai);
    auto check = mcp_server::check_pipeline_tool(**p, settings, *draft);
    Json report = mcp_server::check_pipeline_report(check);
    // A draft that fails the check is answered with the full report and not with an error, so the
    // app can read every problem and try again. No card is made and the call to `admit` isn't
    // reached.
    if (!check.draft || !check.problems.empty()) co_return ProposalAnswer{std::move(report), mcp_server::Outcome::Failed};
    // A new pipeline has no stored one to name, so the pipeline id is left empty here;
    // propose_change passes the one it read.
    if (auto refused = suggestions.admit(client, std::nullopt, log))
      co_return core::fail(core::ErrorKind::InvalidInput, std::move(*refused));
    mcp_server::WaitingSuggestion record;
    record.card = suggestions.make_card(client, check.draft->pipeline.name);
    card_steps(*(*p)->registry, *draft, record.card);
    record.card.binds = check.need_lines.size();
    record.document = *draft;
    record.laid_out_by_talvick = !check.positions_given;
    // The app's list gets the remainder as one more line of text, while the card keeps it as a
    // number. The answer copies from the record, so it must be built before the push moves the
    // record away.
    Json steps = Json(record.card.steps);
    if (record.card.more_steps) steps.push_back("\u2026 and " + std::to_string(record.card.more_steps) + " more");
    Json answer = {{"id", record.card.id},
                   {"name", record.card.name},
                   {"note",
                    "Shown as a card in Talvick. The user opens it, picks accounts and adds it switched off, or "
                    "dismisses it. Check with pipeline_status; the card waits 30 minutes."},
                   {"status", "waiting_for_user"},
                   {"steps", std::move(steps)},
                   {"user_binds", report.value("user_binds", Json::array())}};
    suggestions.push(std::move(record));
    // The timer runs on the same executor, detached, so this call answers at once. It waits for
    // `lifetime()`, whereas the note above spells out 30 minutes, so the two have to be changed
    // together.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, expiry_timer(registry->suggestions, registry->store), asio::detached);
    co_return ProposalAnswer{std::move(answer), mcp_server::Outcome::CardShown};
  }
  if (tool == "propose_change") {
    // Here "pipeline" is the handle from get_pipeline and not a name, so a change can be proposed
    // only to a pipeline that the user let this app read.
    auto handle = text_arg(args, "pipeline");
    if (!handle) co_return std::unexpected(handle.error());
    auto reading = suggestions.find_handle(client, *handle);
    if (!reading)
      co_return core::fail(core::ErrorKind::NotFound,
                           "That handle isn't valid (it's from another app, too old, or made up). Call get_pipeline "
                           "again.");
    auto stored = pipelines::service::load_pipeline_for_ai_app(**p, reading->pipeline_id);
    if (!stored) co_return core::fail(core::ErrorKind::NotFound, "That pipeline no longer exists in Talvick.");
    // The change was written against what the app read. If the stored pipeline has been edited
    // since, applying it could undo the user's own edits, so the app has to read again.
    if (pipelines::proposal::pipeline_fingerprint(*stored) != reading->fingerprint)
      co_return core::fail(core::ErrorKind::InvalidInput,
                           "The pipeline changed in Talvick since you read it. Call get_pipeline again and make the "
                           "change on what it shows now.");
    auto change = mcp_server::server::read_draft_argument(args, "change");
    if (!change) co_return std::unexpected(change.error());
    ai::AiSettings settings;
    if (auto ai = states.get<ai::Ai>()) settings = ai::ai_settings_snapshot(*ai);
    auto check = mcp_server::check_pipeline_tool(**p, settings, *change);
    // The rules of a change come first in the report, then the check's own errors.
    auto problems = pipelines::service::change_identity_problems(*change, *reading, stored->nodes);
    problems.insert(problems.end(), check.problems.begin(), check.problems.end());
    // Works on a copy because `check` is still needed further down, to apply and to keep the
    // change. Only the problems are replaced; the rest of the report stays as the check made it.
    const auto failed_check = [&](std::vector<std::string> errors) {
      auto failed = check;
      failed.problems = std::move(errors);
      return ProposalAnswer{mcp_server::check_pipeline_report(failed), mcp_server::Outcome::Failed};
    };
    if (!problems.empty()) co_return failed_check(std::move(problems));
    const auto& catalog = pipelines::engine::pipelines_catalog(**p);
    // The change is applied to a copy, and the stored pipeline stays as it is. The copy serves the
    // restriction check, the test for an empty change and the summary lines.
    auto applied = pipelines::service::apply_change_to_copy(*stored, *reading, *change, check, catalog);
    if (!applied) co_return std::unexpected(applied.error());
    // Tested on the resulting pipeline and not on the change alone, since a problem may only show
    // once the change is combined with the steps already there.
    if (auto fields = pipelines::proposal::restricted_flow_problems(catalog, applied->pipeline); !fields.empty())
      co_return failed_check(std::move(fields));
    if (applied->empty())
      co_return core::fail(core::ErrorKind::InvalidInput, "That's the pipeline as it is: nothing would change.");
    auto lines = change_summary_lines(catalog, *stored, *applied);
    const bool has_code = change_has_code(*applied);
    // Only a change that passed every check counts towards the app's hourly quota.
    if (auto refused = suggestions.admit(client, reading->pipeline_id, log))
      co_return core::fail(core::ErrorKind::InvalidInput, std::move(*refused));
    if (!check.draft) co_return core::fail(core::ErrorKind::InvalidInput, std::string(pipelines::service::kChangeNotChecked));
    // The change is kept before the card exists, because the card's record needs its id. If
    // keeping it fails, the app gets the error and no card is shown.
    auto change_id = pipelines::service::keep_waiting_change(**p, *reading, check, *change, client);
    if (!change_id) co_return std::unexpected(change_id.error());
    mcp_server::WaitingSuggestion record;
    record.card = suggestions.make_card(client, check.draft->pipeline.name);
    record.card.change = std::make_pair(reading->name, lines);
    record.card.has_code = has_code;
    record.document = *change;
    // `mark_stale_changes` reads the pipeline id and this fingerprint to decide whether the card
    // still fits the stored pipeline. A record without the pipeline id is taken for a new pipeline
    // and doesn't go stale.
    record.pipeline_id = reading->pipeline_id;
    record.read_fingerprint = reading->fingerprint;
    record.change_id = *change_id;
    Json answer = {{"changes", lines},
                   {"id", record.card.id},
                   {"note",
                    "Shown as a card in Talvick. The user opens it, sees the changes on the canvas and accepts or "
                    "discards them. Accepting switches the pipeline off until they switch it on again. Check with "
                    "pipeline_status; the card waits 30 minutes."},
                   {"pipeline", stored->name},
                   {"status", "waiting_for_user"}};
    suggestions.push(std::move(record));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, expiry_timer(registry->suggestions, registry->store), asio::detached);
    co_return ProposalAnswer{std::move(answer), mcp_server::Outcome::CardShown};
  }
  co_return core::fail(core::ErrorKind::Unavailable, std::string(mcp_server::server::kNotInThisBuild));
}

}  // namespace

// The three bodies hold `states`, `clock` and `runtime` by reference, so these must outlive the
// returned object and every call still in progress. The callback is copied.
std::shared_ptr<const ToolBodies> ai_app_tool_bodies(States& states, core::Clock& clock, core::Runtime& runtime,
                                                     AiAppEmit emit) {
  auto bodies = std::make_shared<ToolBodies>();
  // The name arrives as a view and the arguments as a reference, and both may be gone once the
  // coroutine suspends. They are turned into owned values before it starts; the other two bodies
  // do the same, with the client's name as well.
  bodies->read = [&states, &clock](std::string_view tool, const Json& args) {
    return read_tool(states, clock, std::string(tool), args);
  };
  bodies->propose = [&states, &runtime, emit](std::string_view tool, const Json& args, std::string_view client) {
    // Actions on the machine go to one function and pipeline suggestions to the other. Names that
    // neither knows fall through to `propose`, which refuses them.
    if (tool == "propose_action" || tool == "action_status")
      return propose_action(states, runtime, emit, std::string(tool), args, std::string(client));
    return propose(states, std::string(tool), args, std::string(client));
  };
  bodies->prepare = [&states, &clock](std::string_view tool, const Json& args, std::string_view client) {
    return prepare(states, clock, std::string(tool), args, std::string(client));
  };
  return bodies;
}

namespace {

// Holds the prepared change together with the rows made from it, so the canvas and the details
// describe the same state of the pipeline.
struct ChangeRows {
  pipelines::service::PreparedChange prepared;
  core::Json rows;  // the service's view rows: {"node", "name", "what", "lines"}
};

core::Result<ChangeRows> change_rows(pipelines::engine::Pipelines& p, const std::string& change_id) {
  auto prepared = pipelines::service::prepare_proposed_change(p, change_id);
  if (!prepared) return std::unexpected(prepared.error());
  auto view = pipelines::service::change_view_json(*p.registry, change_id, "", *prepared);
  // The rows are made from `prepared` above and only then is it moved out. The other way round,
  // the view would be built from a moved-from value.
  return ChangeRows{std::move(*prepared), core::Json::parse(view["rows"].dump())};
}

}  // namespace

void mark_stale_changes(mcp_server::AiAppsRegistry& registry, pipelines::engine::Pipelines& p) {
  registry.suggestions->mark_stale(
      [&](const mcp_server::WaitingSuggestion& s) {
        // True means that the suggestion still stands. One for a new pipeline has no stored
        // pipeline to fall behind, so it always passes.
        if (!s.pipeline_id) return true;
        auto stored = pipelines::service::load_pipeline_for_ai_app(p, *s.pipeline_id);
        // A pipeline that can't be loaded, for example because it was deleted, makes its change
        // stale just like an edited one.
        return stored && pipelines::proposal::pipeline_fingerprint(*stored) == s.read_fingerprint;
      },
      *registry.store);
}

core::Result<Json> ai_app_change_view(pipelines::engine::Pipelines& p, const std::string& change_id,
                                      const std::string& suggestion_id, const std::string& client) {
  if (!p.registry) return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable: no database");
  auto rows = TRY(change_rows(p, change_id));
  // Both are references into `rows`, which therefore has to live until the view is complete.
  const auto& before = rows.prepared.stored;
  const auto& a = rows.prepared.applied;
  const auto contains = [](const std::vector<std::string>& list, const std::string& id) {
    return std::ranges::find(list, id) != list.end();
  };
  // Gathers the text lines of the rows that describe this step as changed. "Frame" is left out, as
  // are entries that aren't strings; a step without such rows gives an empty list.
  const auto details_of = [&](const std::string& id) {
    Json out = Json::array();
    for (const auto& row : rows.rows)
      if (row.value("node", "") == id && row.value("what", "") == "changed")
        for (const auto& l : row["lines"])
          if (l.is_string() && l != "Frame") out.push_back(l);
    return out;
  };
  std::vector<std::pair<bool, Json>> nodes;  // (is a group, row)
  for (const auto& n : a.pipeline.nodes) {
    Json row = Json::parse(pipelines::store::node_json(n).dump());
    std::vector<std::string> titles;
    for (const auto& [id, t] : a.changed_nodes)
      if (id == n.id) titles = t;
    // Added wins over changed: a step in both lists is shown as added and gets no details. Each
    // step of the new pipeline ends up with exactly one state.
    const bool added = contains(a.added_nodes, n.id);
    const bool changed = !added && !titles.empty();
    row["state"] = added ? "added" : changed ? "changed" : "same";
    row["changed"] = titles;
    row["details"] = changed ? details_of(n.id) : Json::array();
    nodes.emplace_back(n.kind == pipelines::store::NodeKind::Group, std::move(row));
  }
  // Removed top-level steps are moved down until they cover nothing that stays.
  std::vector<std::pair<double, double>> occupied;
  // Only steps without a parent take part. Those inside a group are left out here and in the
  // moving below, so a removed step inside a group keeps its stored position.
  for (const auto& n : a.pipeline.nodes)
    if (!n.parent) occupied.emplace_back(n.position.x, n.position.y);
  for (const auto& n : before.nodes) {
    if (!contains(a.removed_nodes, n.id)) continue;
    Json row = Json::parse(pipelines::store::node_json(n).dump());
    if (!n.parent) {
      double x = n.position.x, y = n.position.y;
      // A spot is taken when another step is closer than 140 across and 70 down. With steps kept
      // at (0, 0) and (0, 140), a removed one at (10, 20) moves to y 160, hits the second and
      // stops at y 300. The scan restarts after each move because the new spot may collide with a
      // step already passed. It ends because y only grows.
      for (bool moved = true; moved;) {
        moved = false;
        for (const auto& [px, py] : occupied)
          if (std::abs(px - x) < 140 && std::abs(py - y) < 70) {
            y += 140;
            moved = true;
            break;
          }
      }
      // The final spot is taken too, so the next removed steps don't land on this one.
      occupied.emplace_back(x, y);
      row["position"] = {{"x", x}, {"y", y}};
    }
    row["state"] = "removed";
    row["changed"] = Json::array();
    row["details"] = Json::array();
    nodes.emplace_back(n.kind == pipelines::store::NodeKind::Group, std::move(row));
  }
  // Groups go before all other nodes. The sort is stable, so within each half the pipeline's order
  // holds and the removed steps stay behind the remaining ones.
  std::ranges::stable_sort(nodes, [](const auto& x, const auto& y) { return x.first && !y.first; });
  Json node_rows = Json::array();
  for (auto& [group, row] : nodes) node_rows.push_back(std::move(row));
  Json edges = Json::array();
  for (const auto& e : a.pipeline.edges) {
    Json row = Json::parse(pipelines::store::edge_json(e).dump());
    row["state"] = contains(a.added_edges, e.id) ? "added" : "same";
    edges.push_back(std::move(row));
  }
  // Removed connections exist only in the stored pipeline, so they are added from there after
  // those of the new one.
  for (const auto& e : before.edges)
    if (contains(a.removed_edges, e.id)) {
      Json row = Json::parse(pipelines::store::edge_json(e).dump());
      row["state"] = "removed";
      edges.push_back(std::move(row));
    }
  // Declared key order: the view is read by name, but kept as the record lists it.
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = suggestion_id;
  out["client"] = client;
  out["workflowId"] = before.id;
  out["pipeline"] = before.name;
  out["nodes"] = core::OrderedJson::parse(node_rows.dump());
  out["edges"] = core::OrderedJson::parse(edges.dump());
  // The same function writes the lines on the card and in the app's answer, so the opened view
  // describes the change in the same way.
  out["lines"] = change_summary_lines(*p.registry, before, a);
  out["hasCode"] = change_has_code(a);
  return Json::parse(out.dump());
}

}  // namespace talvick::app
