// The application side of the MCP server tests and the benchmark that run real AI-app clients:
// the AI-apps registry in a data folder and the listener on the "mcp" channel, with the real peer
// check against the given program's "--mcp" bridge, in a program of its own (no window). The
// tools' bodies are the application's, over real states: a snapshot of this machine taken at
// start, and the pipelines on a real database with the step catalog and the panel's commands.
//
//   talvick_mcp_peer <data folder> <bridge program>
//
// It prints "listening" (or "error: <text>") once the listener has claimed the channel, and
// "pending <json>" with the waiting questions whenever they change. Lines on stdin:
//   decide <id> allow|decline   answers a question
//   off | on                    turns "Let AI apps use Talvick" off or on
//   log                         prints "log <json>" with the activity log
//   command <name> <json>       calls the window's command: "answer <json>" or "failed <text>"
// It ends at the end of stdin.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/ai_apps_tools.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "mcp_server/listener/listener.h"
#include "mcp_server/server/dispatch.h"
#include "mcp_server/status.h"
#include "monitor/collector.h"
#include "monitor/sampler.h"
#include "tests/support/pipelines_commands.h"

using namespace talvick;

namespace {
std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: talvick_mcp_peer <data folder> <bridge program>\n";
    return 2;
  }
  // The listener's runtime outlives the states: the registry's pairing permit waits on it.
  core::Runtime runtime(3, 2);
  // The pipelines and the window's commands on a database of their own.
  test::PipelinesCommands app_states;
  std::shared_ptr<mcp_server::AiAppsRegistry> registry;
  auto emit = [&registry] {
    if (!registry) return;
    say("pending " + core::to_json_text(mcp_server::build_ai_apps_status(*registry)["pending"]));
  };
  registry = mcp_server::load_ai_apps_registry(std::filesystem::path(argv[1]), emit, core::system_clock(),
                                               ai::identifying_strings());
  // The benchmark measures round trips, not the rate limit.
  if (std::getenv("TALVICK_MCP_PEER_NO_RATE_LIMIT")) registry->context->calls_per_minute = SIZE_MAX;
  app_states.states.manage(registry);
  // One real sample of this machine, two readings apart as the sampler takes them.
  auto latest = std::make_shared<monitor::LatestSnapshot>();
  {
    monitor::Collector collector(monitor::CollectorParts{
        platform::ProcReader(), static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(::getuid()),
        monitor::DesktopNames::load(monitor::DesktopNames::standard_folders()), nullptr});
    collector.prime();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto snapshot = std::make_shared<monitor::Snapshot>();
    collector.collect(*snapshot);
    snapshot->timestamp_ms = static_cast<std::uint64_t>(core::now_ms());
    latest->store(std::move(snapshot));
  }
  app_states.states.manage(latest);
  mcp_server::server::set_tool_bodies(app::ai_app_tool_bodies(app_states.states, core::system_clock(), app_states.runtime));
  auto options = std::make_shared<mcp_server::listener::ListenerOptions>();
  options->peer_check =
      mcp_server::listener::bridge_peer_check(argv[2], mcp_server::bridge::proc_process_lookup());
  auto start = [&] {
    mcp_server::listener::set_mcp_listener_running(*registry, runtime, std::nullopt, options);
    for (int i = 0; i < 2000; ++i) {
      auto status = **registry->listener_status->lock();
      if (status.listening) return say("listening");
      if (status.error) return say("error: " + *status.error);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    say("error: no listener");
  };
  start();

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "decide") {
      std::string id, how;
      words >> id >> how;
      auto answered = registry->pending->answer(id, how == "allow");
      if (!answered) say("failed " + answered.error().message);
    } else if (verb == "off" || verb == "on") {
      if (auto locked = registry->store->settings.lock()) (*locked)->enabled = verb == "on";
      mcp_server::listener::set_mcp_listener_running(*registry, runtime, std::nullopt, options);
      if (verb == "on") start();
      else say("off");
    } else if (verb == "log") {
      say("log " + core::to_json_text(mcp_server::ai_apps_log_json(*registry->store)));
    } else if (verb == "command") {
      std::string name, args;
      words >> name;
      std::getline(words, args);
      auto parsed = core::parse_json<core::Json>(core::trim(args));
      if (!parsed) {
        say("failed the arguments are not JSON");
        continue;
      }
      auto answered = app_states.call(name, *parsed);
      if (answered.ok) say("answer " + core::to_json_text(answered.value));
      else say("failed " + answered.error);
    }
  }
  runtime.shutdown();
  mcp_server::server::set_tool_bodies(nullptr);
  return 0;
}
