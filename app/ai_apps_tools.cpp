// The bodies of the AI apps' read tools, over the application's shared states: the newest
// snapshot, the history, the pipelines and their step catalog, the accounts, the MCP servers and
// the email lists. The pure bodies live in mcp_server/tools and mcp_server/pipeline_tools.
#include "app/ai_apps_tools.h"

#include <map>

#include "ai/ai.h"
#include "ai/machine_snapshot.h"
#include "core/runtime.h"
#include "monitor/hardware.h"
#include "monitor/history.h"
#include "monitor/sampler.h"
#include "mcp_server/pipeline_tools/pipeline_tools.h"
#include "mcp_server/tools/tools.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/mailbox/email_lists.h"
#include "pipelines/mcp/services.h"
#include "pipelines/store/store.h"

namespace talvick::app {

namespace {

using core::Json;
namespace asio = core::asio;
using mcp_server::server::ToolBodies;

constexpr std::string_view kNoSample = "Talvick hasn't taken its first sample yet. Try again in a second.";

std::uint64_t now_ms(core::Clock& clock) {
  auto ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The newest snapshot, waiting a little for the sampler's first one.
asio::awaitable<core::Result<monitor::LatestSnapshot::Ref>> first_sample(States& states) {
  auto latest = states.get<monitor::LatestSnapshot>();
  for (int i = 0; i < 30 && latest; ++i) {
    if (auto snapshot = latest->copy()) co_return snapshot;
    co_await core::async_sleep(std::chrono::milliseconds(100));
  }
  co_return core::fail(core::ErrorKind::Unavailable, std::string(kNoSample));
}

core::Result<std::shared_ptr<pipelines::engine::Pipelines>> pipelines_of(States& states) {
  auto p = states.get<pipelines::engine::Pipelines>();
  if (!p || !p->registry) return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable: no database");
  return p;
}

Json connected_services(States& states) {
  std::vector<std::string> services;
  std::vector<mcp_server::McpServerTools> servers;
  std::size_t email_lists = 0;
  if (auto p = states.get<pipelines::engine::Pipelines>(); p && p->store) {
    if (auto accounts = pipelines::auth::list_account_records(*p->store))
      for (const auto& a : *accounts) services.push_back(a.provider);
    std::map<std::string, std::size_t> at;
    for (auto& offered : pipelines::mcp::approved_server_tools(*p->store)) {
      auto [it, fresh] = at.try_emplace(offered.server, servers.size());
      if (fresh) servers.push_back({offered.server_name, {}});
      servers[it->second].tools.push_back(offered.tool.name);
    }
    if (auto locked = pipelines::store::try_lock_open_store(*p->store))
      if (auto lists = pipelines::mailbox::load_email_lists(*(**locked).db)) email_lists = lists->size();
  }
  return mcp_server::connected_services_json(services, servers, email_lists);
}

asio::awaitable<core::Result<Json>> read_tool(States& states, core::Clock& clock, std::string tool, Json args) {
  if (tool == "machine_summary" || tool == "list_apps" || tool == "app_detail") {
    auto sampled = co_await first_sample(states);
    if (!sampled) co_return std::unexpected(sampled.error());
    const monitor::Snapshot& snapshot = **sampled;
    if (tool == "list_apps")
      co_return mcp_server::top_apps_tool(snapshot.apps, mcp_server::sort_by_arg(args), mcp_server::limit_arg(args));
    if (tool == "app_detail") {
      auto app = mcp_server::find_running_app(snapshot.apps, args);
      if (!app) co_return std::unexpected(app.error());
      co_return mcp_server::process_groups_tool(**app);
    }
    monitor::HistoryDigest digest;
    if (auto history = states.get<monitor::History>()) digest = monitor::history_digest(*history, now_ms(clock));
    co_return ai::machine_snapshot_for_ai(snapshot, digest);
  }
  if (tool == "history") {
    auto history = states.get<monitor::History>();
    if (!history) co_return core::fail(core::ErrorKind::Unavailable, "history unavailable");
    const auto minutes = mcp_server::history_minutes_arg(args);
    auto points = mcp_server::history_tool_points(*history, now_ms(clock), minutes);
    if (!points) co_return std::unexpected(points.error());
    co_return mcp_server::history_tool(*points, minutes);
  }
  if (tool == "hardware") co_return mcp_server::local_ai_fit_tool(monitor::hardware_info_cached());
  if (tool == "connected_services") co_return connected_services(states);
  auto p = pipelines_of(states);
  if (!p) co_return std::unexpected(p.error());
  if (tool == "list_flows") {
    auto summaries = mcp_server::pipeline_summaries(**p);
    if (!summaries) co_return std::unexpected(summaries.error());
    co_return mcp_server::flows_answer_json(*summaries);
  }
  const auto text = [&](const char* key) -> std::optional<std::string_view> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  if (tool == "list_step_types") co_return mcp_server::list_step_types_tool(*(*p)->registry, text("category"), text("query"));
  if (tool == "step_type_detail") {
    auto types = mcp_server::string_items_arg(args.contains("types") ? &args["types"] : nullptr);
    co_return mcp_server::step_type_detail_tool(*(*p)->registry, types.value_or(std::vector<std::string>{}));
  }
  if (tool == "check_pipeline") {
    auto draft = mcp_server::server::read_draft_argument(args, "pipeline");
    if (!draft) co_return std::unexpected(draft.error());
    ai::AiSettings settings;
    if (auto ai = states.get<ai::Ai>()) settings = ai::ai_settings_snapshot(*ai);
    co_return mcp_server::check_pipeline_report(mcp_server::check_pipeline_tool(**p, settings, *draft));
  }
  co_return core::fail(core::ErrorKind::Unavailable, std::string(mcp_server::server::kNotInThisBuild));
}

}  // namespace

std::shared_ptr<const ToolBodies> ai_app_tool_bodies(States& states, core::Clock& clock) {
  auto bodies = std::make_shared<ToolBodies>();
  bodies->read = [&states, &clock](std::string_view tool, const Json& args) {
    return read_tool(states, clock, std::string(tool), args);
  };
  return bodies;
}

}  // namespace talvick::app
