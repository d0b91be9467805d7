/*
 * Checks how a local Ollama is found, started, restarted and stopped. The first tests feed
 * environment lists, addresses and a made-up process snapshot to the helpers. The fixture's tests
 * point an Ai at a free loopback port, put a fake ollama on PATH and run the coroutines to their
 * end, then look at the returned state, the recorded events, the log and the port's listeners. A
 * variable must be set before the launch that is to pass it on, and the event list is read under
 * its mutex because emit writes it.
 */
#include "ai/ollama_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "ai/ollama_runtime.h"
#include "platform/processes.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/peer_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using LK = LaunchState::Kind;

TEST(OllamaSettingsVariables, NamesOllamaReads) {
  // Case doesn't matter, and the OLLAMA_ prefix needs its underscore: ollama_debug counts, OLLAMA
  // alone doesn't. The graphics variables match by whole name, so the shortened CUDA_VISIBLE below
  // is refused.
  for (std::string_view yes : {"OLLAMA_HOST", "ollama_debug", "OLLAMA_X", "cuda_visible_devices",
                               "ROCR_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES"})
    EXPECT_TRUE(is_ollama_env_var(yes)) << yes;
  for (std::string_view no : {"OLLAMA", "XOLLAMA_HOST", "PATH", "CUDA_VISIBLE"})
    EXPECT_FALSE(is_ollama_env_var(no)) << no;
}

TEST(OllamaSettingsVariables, ChildEnvironmentCarriesCopiedSettings) {
  const std::vector<std::string> own{"PATH=/usr/bin", "OLLAMA_KEEP_ALIVE=1m", "HOME=/h"};
  // With no copied settings the caller's own OLLAMA_KEEP_ALIVE stays, and the address is appended
  // as OLLAMA_HOST.
  EXPECT_THAT(ollama_child_environment(own, std::string("localhost:8080"), std::nullopt),
              testing::ElementsAre("PATH=/usr/bin", "OLLAMA_KEEP_ALIVE=1m", "HOME=/h",
                                   "OLLAMA_HOST=localhost:8080"));
  // Copied settings replace the caller's as a set: OLLAMA_KEEP_ALIVE goes although no copy names
  // it. The copied ollama_host is recognised in lower case and wins over the address argument, so
  // no second host entry appears.
  EXPECT_THAT(ollama_child_environment(own, std::string("localhost:8080"),
                                       EnvPairs{{"OLLAMA_MODELS", "/m"}, {"ollama_host", "0.0.0.0:1"}}),
              testing::ElementsAre("PATH=/usr/bin", "HOME=/h", "OLLAMA_MODELS=/m", "ollama_host=0.0.0.0:1"));
  // An empty copy differs from no copy: the caller's Ollama settings are still dropped, and since
  // the copy holds no host, the address argument supplies it.
  EXPECT_THAT(ollama_child_environment(own, std::string("h:1"), EnvPairs{}),
              testing::ElementsAre("PATH=/usr/bin", "HOME=/h", "OLLAMA_HOST=h:1"));
  // A relative OLLAMA_MODELS is joined to the folder given second, because it would mean another
  // place in a process with another working folder. Entries with an empty name, without an equals
  // sign or with an unrelated name are left out.
  EXPECT_THAT(ollama_settings_of({"=C:=C:\\", "OLLAMA_MODELS=models", "CUDA_VISIBLE_DEVICES=0", "X=1", "NOEQ"},
                                 std::string("/srv/ai")),
              testing::ElementsAre(testing::Pair("OLLAMA_MODELS", "/srv/ai/models"),
                                   testing::Pair("CUDA_VISIBLE_DEVICES", "0")));
  // An absolute path stays as it is, and a variable set to nothing is kept as an empty value, not
  // treated as unset.
  EXPECT_THAT(ollama_settings_of({"OLLAMA_MODELS=/abs", "OLLAMA_ORIGINS="}, std::string("/srv")),
              testing::ElementsAre(testing::Pair("OLLAMA_MODELS", "/abs"), testing::Pair("OLLAMA_ORIGINS", "")));
}

TEST(OllamaAddressChecks, LocalHostsPortsAndHostValues) {
  for (std::string_view local : {"http://localhost:11434", "http://127.0.0.1:1", "http://[::1]:9000", "http://0.0.0.0:5"})
    EXPECT_TRUE(ollama_host_is_local(local)) << local;
  // Text that can't be read as an address counts as not local; it raises no error here.
  for (std::string_view remote : {"http://192.168.1.20:11434", "http://ollama.lan:11434", "nonsense"})
    EXPECT_FALSE(ollama_host_is_local(remote)) << remote;
  // Ollama's default address gives no value, so there is nothing to override; any other one gives
  // host and port without the scheme.
  EXPECT_EQ(ollama_host_value("http://127.0.0.1:11434"), std::nullopt);
  EXPECT_EQ(ollama_host_value("http://localhost:8080"), "localhost:8080");
  EXPECT_EQ(ollama_host_value("http://[::1]:9000"), "[::1]:9000");
  // The port is kept even where it is the scheme's own default, since the scheme that implied it
  // is gone from the value.
  EXPECT_EQ(ollama_host_value("https://localhost:443"), "localhost:443");
  EXPECT_EQ(ollama_port_from_address("http://localhost:11500").value(), 11500);
  EXPECT_EQ(ollama_port_from_address("not an address").error().message, "the Ollama address has no port");
}

TEST(OllamaProcesses, TopsDescendantsAndLocation) {
  // Each record is pid, parent, name and program path. The chain 10, 20, 21, 22 runs from the
  // shell down to the model runner, and 30 is an unrelated child of the same shell.
  const std::vector<ProcessRecord> snapshot{
      {1, std::nullopt, "systemd", "/usr/lib/systemd/systemd"},
      {10, 1, "bash", "/usr/bin/bash"},
      {20, 10, "ollama", "/opt/ollama/bin/ollama"},
      {21, 20, "ollama", "/opt/ollama/bin/ollama"},
      {22, 21, "llama-server", "/opt/ollama/lib/llama-server"},
      {30, 10, "python3", "/usr/bin/python3"},
  };
  // From the listener 21 the search climbs to 20, the topmost process still named ollama, and
  // stops there because its parent is bash.
  EXPECT_THAT(ollama_server_processes(snapshot, {21}), testing::ElementsAre(OllamaProcess{20, "ollama"}));
  // The way down goes by parentage, not by name, so llama-server is included while python3, a
  // sibling of the server, is not.
  EXPECT_THAT(add_ollama_descendants(snapshot, {{20, "ollama"}}),
              testing::ElementsAre(OllamaProcess{20, "ollama"}, OllamaProcess{21, "ollama"},
                                   OllamaProcess{22, "llama-server"}));
  EXPECT_EQ(locate_ollama_server(snapshot, {}).kind, ServerLocation::Kind::Free);
  // One listener that isn't Ollama is enough to call the port taken by another program, even
  // beside a real Ollama process.
  EXPECT_EQ(locate_ollama_server(snapshot, {21, 30}).kind, ServerLocation::Kind::AnotherProgram);
  // A listener missing from the snapshot can't be shown to be Ollama, so it counts as another
  // program too.
  EXPECT_EQ(locate_ollama_server(snapshot, {99}).kind, ServerLocation::Kind::AnotherProgram);
  const auto loc = locate_ollama_server(snapshot, {20, 21});
  EXPECT_EQ(loc.kind, ServerLocation::Kind::Ollama);
  EXPECT_EQ(loc.program, "/opt/ollama/bin/ollama");
}

// A file that can't be opened reads as empty text, so the substring checks on it fail with a plain
// message.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fake program on a PATH of its own, Talvick's Ai pointed at a free port, events recorded.
class OllamaLaunchTest : public ::testing::Test {
 protected:
  OllamaLaunchTest() {
    fs::create_directories(bin);
    fs::copy_file(TALVICK_FAKE_OLLAMA, bin / "ollama");
    // Replaces the copied file's mode. Others need read and execute rights because one test starts
    // this copy under another account.
    fs::permissions(bin / "ollama", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // The fake's folder comes first so that it is found ahead of an installed ollama. The
    // variables below are cleared so that the settings of whoever runs the tests can't reach the
    // child.
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    env.set("OLLAMA_HOST", std::nullopt);
    env.set("OLLAMA_MODELS", std::nullopt);
    env.set("OLLAMA_KEEP_ALIVE", std::nullopt);
    port = test::free_port();
    AiSettings s;
    s.ollama_url = "http://127.0.0.1:" + std::to_string(port);
    host.ai = std::make_shared<Ai>(s, std::nullopt);
    host.ai->ollama_client = std::make_shared<core::HttpClient>(runtime);
    host.runtime = &runtime;
    host.data_folder = data.path();
    // The runtime has threads of its own, so events may arrive off the test's thread; each is
    // stored under the mutex.
    host.emit = [this](std::string_view event, const core::Json& payload) {
      std::lock_guard guard(mutex);
      events.emplace_back(std::string(event), payload);
    };
  }
  // The body runs before the members are destroyed, so the port is still known and the temporary
  // folder still exists. SIGKILL also ends a fake that was told to ignore SIGTERM.
  ~OllamaLaunchTest() override {
    // Whatever still listens on the port is ours: end it hard.
    platform::ProcReader reader;
    if (auto l = platform::listeners_on_port(reader, port))
      for (auto pid : l->pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  std::vector<std::string> launch_states() {
    std::lock_guard guard(mutex);
    std::vector<std::string> out;
    for (const auto& [e, p] : events)
      if (e == "ai_launch") out.push_back(p["state"].get<std::string>());
    return out;
  }
  // Blocks the test until the task is done. Don't call it with the mutex held: an emit inside the
  // task would wait for that lock and neither side could go on.
  template <class T>
  T run(core::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // root must stay ahead of bin, whose initialiser reads its path.
  test::TempDir root;
  fs::path bin = root.path() / "bin";
  test::TempDir data;
  test::ScopedEnv env;
  unsigned short port = 0;
  // Declared before host, which points to it and holds an HTTP client built on it, so host is
  // destroyed first.
  core::Runtime runtime{2, 4};
  AiHost host;
  std::mutex mutex;
  std::vector<std::pair<std::string, core::Json>> events;
};

TEST_F(OllamaLaunchTest, StartsTheServerAndRestartsItWithItsOwnSettings) {
  // Relative on purpose: after the restart the log must show it resolved against the first
  // server's working folder.
  env.set("OLLAMA_MODELS", "models");
  env.set("CUDA_VISIBLE_DEVICES", "0");
  ASSERT_EQ(find_ollama_program()->path, bin / "ollama");
  auto state = run(launch_ollama(host, false));
  ASSERT_EQ(state.kind, LK::Started) << state.message;
  EXPECT_EQ(state.path, (bin / "ollama").string());
  EXPECT_THAT(launch_states(), testing::ElementsAre("starting", "started"));
  {
    // No poller runs in this test, so the launch itself must have marked the server reachable.
    auto usage = host.ai->usage->lock();
    EXPECT_TRUE((*usage)->reachable);
  }
  const fs::path log = data.path() / "ollama.log";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The log holds the server's environment settings, so it is readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_text(log);
  EXPECT_THAT(text, testing::HasSubstr("env OLLAMA_HOST=127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(text, testing::HasSubstr("cwd " + bin.string()));

  // Already running: idle, nothing started.
  EXPECT_EQ(run(launch_ollama(host, false)).kind, LK::Idle);

  auto plan = run(ai_restart_plan(host));
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ((*plan)["how"], "server");
  EXPECT_EQ((*plan)["settingsReadable"], true);

  // The restart carries the old server's settings, not this process's own.
  env.set("OLLAMA_MODELS", std::nullopt);
  // A decoy in this process's environment; it must not turn up in the restarted server.
  env.set("OLLAMA_KEEP_ALIVE", "1m");
  auto restarted = run(ai_restart_ollama(host, false));
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ(restarted->kind, LK::Started) << restarted->message;
  EXPECT_EQ(host.ai->ollama_restart_count.load(), 2u);
  text = read_text(log);
  const auto second = text.rfind("fake ollama: listening");
  // Two different positions prove that two servers started and that the second one added to the
  // log without wiping it.
  ASSERT_NE(second, text.find("fake ollama: listening"));
  // Cut at the second start, so the checks on the text below can't be met by what the first server
  // wrote.
  const std::string after = text.substr(second);
  EXPECT_THAT(after, testing::HasSubstr("env OLLAMA_MODELS=" + (bin / "models").string()));
  EXPECT_THAT(after, testing::HasSubstr("env CUDA_VISIBLE_DEVICES=0"));
  EXPECT_THAT(after, testing::Not(testing::HasSubstr("OLLAMA_KEEP_ALIVE")));
  EXPECT_THAT(text, testing::HasSubstr("fake ollama: ended"));
  EXPECT_TRUE(was_restarted(ollama_endpoint(*host.ai).base));

  // The status sees it running with its model.
  auto status = run(ai_status(host, [] { return false; }));
  // No model is chosen in the settings, so ai_status reports the first installed one.
  EXPECT_EQ(status["reachable"], true);
  EXPECT_EQ(status["model"], "qwen3:0.6b");
  EXPECT_EQ(status["launch"]["state"], "started");

  // The offline switch's stop ends the server and its runner.
  auto stopped = stop_local_ollama_server(ollama_endpoint(*host.ai).base);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(*stopped, 2u);
  platform::ProcReader reader;
  EXPECT_TRUE(test::eventually([&] { return listeners_on_port(reader, port).value().pids.empty(); }));
}

TEST_F(OllamaLaunchTest, DisabledRemoteMissingAndOffline) {
  AiSettings s = ai_settings_snapshot(*host.ai);
  s.ollama_autostart = false;
  // The guard is a temporary that ends with this statement, so the lock is free again when
  // launch_ollama reads the settings.
  host.ai->settings.lock().value().get() = s;
  EXPECT_EQ(run(launch_ollama(host, false)).kind, LK::Disabled);
  s.ollama_url = "http://192.0.2.1:11434";
  host.ai->settings.lock().value().get() = s;
  // Passing true gets past the autostart switch, which is still off here, so the next check
  // decides: the address isn't local.
  EXPECT_EQ(run(launch_ollama(host, true)).kind, LK::Remote);
  EXPECT_EQ(restartable_ollama_address(*host.ai).error().message,
            "Ollama runs at http://192.0.2.1:11434, not on this computer, so Talvick can't restart it.");
  s.ollama_url = "http://127.0.0.1:" + std::to_string(port);
  host.ai->settings.lock().value().get() = s;
  // Takes the fake off PATH. The expected answer relies on the two system folders holding no
  // ollama.
  env.set("PATH", "/usr/bin:/bin");
  EXPECT_EQ(run(launch_ollama(host, true)).kind, LK::NotInstalled);
  s.ollama_offline = true;
  host.ai->settings.lock().value().get() = s;
  // The program is still missing at this point, so this also shows that the offline switch is
  // checked before the search for it.
  EXPECT_EQ(run(launch_ollama(host, true)).kind, LK::Offline);
  EXPECT_EQ(run(ai_restart_plan(host)).error().message, std::string(kOllamaOfflineText));
  // One event per launch call, refused ones included; the restart checks in between add none.
  EXPECT_THAT(launch_states(), testing::ElementsAre("disabled", "remote", "notInstalled", "offline"));
  // A folder others may write is never searched.
  fs::permissions(bin, fs::perms::others_write, fs::perm_options::add);
  env.set("PATH", bin.string());
  EXPECT_FALSE(find_ollama_program());
}

TEST_F(OllamaLaunchTest, AnotherProgramOnThePortIsLeftAlone) {
  test::Peer python({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)});
  platform::ProcReader reader;
  // Until python listens the port would look free, and the checks below would test the wrong case.
  ASSERT_TRUE(test::eventually([&] { return !listeners_on_port(reader, port).value().pids.empty(); }));
  const std::string text = "Another program is using port " + std::to_string(port) + ".";
  EXPECT_EQ(run(ai_restart_plan(host)).error().message, text);
  EXPECT_EQ(run(ai_restart_ollama(host, false)).error().message, text);
  // The same count as after the completed restart in the first test: a refused attempt moves it
  // just as far.
  EXPECT_EQ(host.ai->ollama_restart_count.load(), 2u);
  EXPECT_FALSE(listeners_on_port(reader, port).value().pids.empty());
}

TEST_F(OllamaLaunchTest, AServerOfAnotherAccountIsNeverSignalled) {
  // As root the system would let the signal through, so a refusal here comes from the code's own
  // account check.
  if (::geteuid() != 0) GTEST_SKIP() << "starting a server as nobody needs root";
  test::Peer server({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     (bin / "ollama").string(), "serve"},
                    {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)}});
  platform::ProcReader reader;
  ASSERT_TRUE(test::eventually([&] { return !listeners_on_port(reader, port).value().pids.empty(); }));
  const auto pids = listeners_on_port(reader, port).value().pids;
  EXPECT_EQ(run(ai_restart_ollama(host, true)).error().message, "Another account on this computer runs it.");
  // The process helper refuses by itself, so a caller that doesn't go through the restart code is
  // held to the same rule.
  EXPECT_EQ(platform::end_process_checked(pids.front(), "ollama").error().message,
            "Another account on this computer runs it.");
  EXPECT_EQ(listeners_on_port(reader, port).value().pids, pids);
}

TEST_F(OllamaLaunchTest, AServerThatIgnoresTheEndKeepsThePort) {
  // Set before the launch because the child inherits it. The restart must then report the occupied
  // port and not a start; the fixture's destructor ends the stubborn server.
  env.set("FAKE_OLLAMA_IGNORE_TERM", "1");
  ASSERT_EQ(run(launch_ollama(host, true)).kind, LK::Started);
  auto restarted = run(ai_restart_ollama(host, true));
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message, "Ollama didn't quit: port " + std::to_string(port) + " is still in use.");
}

TEST_F(OllamaLaunchTest, DownloadsAModelWithProgressEvents) {
  ASSERT_EQ(run(launch_ollama(host, true)).kind, LK::Started);
  auto pulled = run(ai_pull(host, "qwen3:4b"));
  ASSERT_TRUE(pulled) << pulled.error().message;
  // Taken only after the pull has finished, since emit needs the same mutex for each progress
  // event.
  std::lock_guard guard(mutex);
  std::vector<core::Json> pulls;
  for (const auto& [e, p] : events)
    if (e == "ai_pull") pulls.push_back(p);
  // An ASSERT, because back() and the index 3 below are valid only with enough entries.
  ASSERT_GE(pulls.size(), 14u);
  // The closing event comes from ai_pull itself: every key is present, with null for the byte
  // counts and the error.
  EXPECT_EQ(pulls.back(), (core::Json{{"completed", nullptr}, {"done", true}, {"error", nullptr},
                                      {"model", "qwen3:4b"}, {"status", "success"}, {"total", nullptr}}));
  EXPECT_EQ(pulls[3]["total"], 2'000'000);
}

}  // namespace
}  // namespace talvick::ai
