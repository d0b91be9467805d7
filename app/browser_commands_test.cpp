/*
 * Runs the browser commands against a home folder made for each test. The first two tests check
 * the registration files and the answers when no listener runs. The last one starts the bridge and
 * a real Chromium with the extension, then follows tabs from the browser to BrowserTabs and on to
 * browser_status, and watches the connection end with the browser. It finds the host process
 * through /proc, so these helpers need Linux. Work in other processes is awaited by polling and
 * not by fixed pauses.
 */
#include "app/browser_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "browser/bridge.h"
#include "browser/messages.h"
#include "browser/registration.h"
#include "browser/tabs.h"
#include "core/files.h"
#include "core/paths.h"
#include "tests/support/app_commands.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_http.h"
#include "tests/support/scoped_env.h"

// Handed to posix_spawn, so the browser gets this process's environment.
extern char** environ;

namespace talvick::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A home of the test's own, with a short runtime folder for the channel sockets.
class BrowserHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvc-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a literal. The short path matters because a Unix socket's address has little room for
    // one.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "rt");
    // A runtime folder is expected to be open to its owner alone.
    fs::permissions(root_ / "rt", fs::perms::owner_all);
    test::use_home(env_, root_ / "home");
    env_.set("XDG_RUNTIME_DIR", (root_ / "rt").string());
    env_.set("LOCALAPPDATA", (root_ / "la").string());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path config() const { return root_ / "home" / ".config"; }

  fs::path root_;
  test::ScopedEnv env_;
};

// Follows one home through its states: no browser, not installed, installed, another copy's
// manifest, repaired, and disconnected. Each step starts from the files the previous one left, so
// the order matters.
TEST_F(BrowserHome, RegistrationIntoAndOutOfTheHome) {
  test::AppCommands cmds;
  const fs::path program = core::program_path().value();
  const fs::path chromium_manifest = config() / "chromium/NativeMessagingHosts/app.talvick.tabs.json";

  // No browser has run for this user: nothing is written.
  EXPECT_EQ(cmds.ok("browser_status")["host"], Json({{"state", "chromeMissing"}}));
  EXPECT_EQ(cmds.refused("browser_connect"),
            "Chrome's settings folder wasn't found. Open Chrome once, then try again.");
  // A refused connect must not create the settings folder, since that would look like a browser
  // that has run.
  EXPECT_FALSE(fs::exists(config()));

  fs::create_directories(config() / "chromium");
  // One browser has its hosts folder already and the other doesn't, so connecting has to manage
  // both cases.
  fs::create_directories(config() / "google-chrome/NativeMessagingHosts");
  const fs::path earlier = config() / "google-chrome/NativeMessagingHosts/com.orvane.tabs.json";
  std::ofstream(earlier) << "{}";
  // Belongs to another program. It must survive both connecting, which removes the earlier
  // manifest beside it, and disconnecting.
  const fs::path someone_elses = config() / "google-chrome/NativeMessagingHosts/other.host.json";
  std::ofstream(someone_elses) << "{}";
  EXPECT_EQ(cmds.ok("browser_status")["host"], Json({{"state", "notInstalled"}}));

  EXPECT_EQ(cmds.ok("browser_connect"), Json({{"state", "installed"}}));
  const std::string manifest = core::read_file(chromium_manifest).value();
  EXPECT_EQ(manifest, browser::chrome_host_manifest(program));
  auto parsed = Json::parse(manifest);
  EXPECT_EQ(parsed["allowed_origins"],
            Json::array({"chrome-extension://" + std::string(browser::kExtensionId) + "/"}));
  EXPECT_EQ(parsed["path"], program.string());
  EXPECT_EQ(parsed["name"], "app.talvick.tabs");
  EXPECT_EQ(parsed["type"], "stdio");
  EXPECT_NE(manifest.back(), '\n');
  EXPECT_TRUE(fs::exists(config() / "google-chrome/NativeMessagingHosts/app.talvick.tabs.json"));
  EXPECT_FALSE(fs::exists(earlier));
  // Browsers that never ran for this user get nothing.
  EXPECT_FALSE(fs::exists(config() / "vivaldi"));

  // Another copy's manifest, an older one, and an empty object: "otherCopy"; connecting repairs.
  const struct {
    std::string text;
    // The path that the status should report, empty when the text holds none. In the second case
    // it is this program's own path, yet the state is still otherCopy, so a matching path alone
    // does not count as installed.
    std::string path;
  } others[] = {
      {browser::chrome_host_manifest("/opt/elsewhere/talvick"), "/opt/elsewhere/talvick"},
      {R"({"description":"older","path":")" + program.string() + R"("})", program.string()},
      {"{}", ""},
      {"not json", ""},
  };
  // Only Chromium's manifest is overwritten, while the one for google-chrome stays right, so a
  // single wrong manifest is enough for otherCopy. Each round ends installed, ready for the next.
  for (const auto& other : others) {
    std::ofstream(chromium_manifest, std::ios::trunc) << other.text;
    EXPECT_EQ(cmds.ok("browser_status")["host"], Json({{"state", "otherCopy"}, {"path", other.path}}))
        << other.text;
    EXPECT_EQ(cmds.ok("browser_connect"), Json({{"state", "installed"}}));
  }

  // Disconnecting removes exactly what was written, twice without a fault.
  EXPECT_EQ(cmds.ok("browser_disconnect"), Json({{"state", "notInstalled"}}));
  EXPECT_EQ(cmds.ok("browser_disconnect"), Json({{"state", "notInstalled"}}));
  EXPECT_FALSE(fs::exists(chromium_manifest));
  EXPECT_TRUE(fs::exists(someone_elses));
  // The folder that connecting created stays; only the manifest goes.
  EXPECT_TRUE(fs::is_directory(config() / "chromium/NativeMessagingHosts"));
}

TEST_F(BrowserHome, StatusWithoutTheListenerAndTheExtensionFolder) {
  test::AppCommands cmds;
  // The tab list is there but no Bridge, so the listen part must show the values of a default
  // status.
  cmds.states.manage(std::make_shared<browser::BrowserTabs>());
  auto status = cmds.ok("browser_status");
  EXPECT_EQ(status["listen"], Json({{"supported", false}, {"listening", false}, {"error", nullptr}}));
  EXPECT_EQ(status["connected"], Json::array());
  // The test program runs from the folder the program is built in, where the extension lies.
  ASSERT_TRUE(status["extensionFolder"].is_string());
  EXPECT_TRUE(fs::exists(fs::path(status["extensionFolder"].get<std::string>()) / "manifest.json"));
  EXPECT_TRUE(cmds.ok("browser_show_extension").is_null());
  ASSERT_EQ(cmds.app().revealed_paths().size(), 1u);
  EXPECT_EQ(cmds.app().revealed_paths()[0].filename(), "manifest.json");
}

// ---- A real Chromium with the extension ----

// A request on loopback, the body (for Chromium's DevTools HTTP endpoints, which keep the
// connection open: the body is read by its length).
std::string http_get(unsigned short port, const std::string& target, const char* method = "GET") {
  boost::asio::ip::tcp::iostream s("127.0.0.1", std::to_string(port));
  // Limits the exchange to 10 seconds, so a browser that doesn't answer can't hang the test.
  s.expires_after(std::chrono::seconds(10));
  s << method << " " << target << " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" << std::flush;
  std::string line;
  std::size_t length = 0;
  // getline removes the line feed but leaves the carriage return, so the blank line that ends the
  // headers reads as "\r".
  while (std::getline(s, line) && line != "\r") {
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Header names may come in any letter case, hence the lowered copy. The name with its colon is
    // 15 characters long: "Content-Length: 42" leaves " 42", and stoul skips the space.
    if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
  }
  std::string body(length, '\0');
  s.read(body.data(), static_cast<std::streamsize>(length));
  return body;
}

// The host processes of the program that run now (its path, then an extension origin).
// The parent of a process; 0 when it can't be read.
pid_t parent_of(pid_t pid) {
  auto stat = core::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return 0;
  // The program's name stands in parentheses and may itself contain spaces or a closing one, so
  // the last one is searched for. From "12 (a b) S 7" the rest is "S 7": state S, parent 7.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat->substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Climbs from pid through its parents, and a process counts as its own descendant. The walk ends
// at process 1, at an unreadable parent, which gives 0, or after 64 steps.
bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

// The host processes this test's browser started (other tests run hosts of their own at the
// same time).
std::vector<pid_t> host_processes(pid_t browser) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the folders in /proc with a purely numeric name are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = core::read_file(entry.path() / "cmdline");
    // A process may end between the listing and this read; it is then passed over.
    if (!cmdline) continue;
    // Arguments in cmdline are separated by zero bytes, so the first one is the program's path.
    const std::string first = cmdline->substr(0, cmdline->find('\0'));
    // The searched text begins with a zero byte, so the origin must stand at the start of an
    // argument. Its length, 20, is given because the constructor would otherwise stop at that byte
    // and search for an empty text, which matches everywhere.
    if (fs::path(first).filename() == "talvick" &&
        cmdline->find(std::string("\0chrome-extension://", 20)) != std::string::npos &&
        descends_from(std::stoi(name), browser))
      out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(BrowserHome, ARealChromiumReportsItsTabs) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium isn't installed";
  test::AppCommands cmds;
  // Put in place before the bridge starts, so start_browser_bridge reuses it, and the list read
  // further down is the one the bridge fills.
  cmds.states.manage(std::make_shared<browser::BrowserTabs>());
  start_browser_bridge(cmds.app(), cmds.states, cmds.runtime);
  ASSERT_TRUE(test::eventually([&] { return cmds.ok("browser_status")["listen"]["listening"] == true; }));

  // The user-data folder, with the host registered into it for the program itself.
  const fs::path profile = root_ / "profile";
  fs::create_directories(profile / "NativeMessagingHosts");
  // Names the built program and not this test program, since the browser will start whatever the
  // manifest points to.
  std::ofstream(profile / "NativeMessagingHosts/app.talvick.tabs.json")
      << browser::chrome_host_manifest(TALVICK_PROGRAM);

  // The title comes from the last part of the address: "/two" gives "Page two". That lets the test
  // tell the tabs apart.
  test::LoopbackHttpServer pages([](const test::HttpExchange& ex) {
    test::HttpReply r;
    r.content_type = "text/html";
    r.body = "<!doctype html><title>Page " + ex.target.substr(ex.target.find_last_of('/') + 1) +
             "</title><p>hello";
    return r;
  });
  // With debugging port 0 Chromium picks a free port and writes it to DevToolsActivePort in the
  // profile, where the test reads it.
  std::vector<std::string> args = {
      "/usr/bin/chromium", "--headless=new", "--disable-gpu", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-quic", "--remote-debugging-port=0", "--user-data-dir=" + profile.string(),
      "--disable-features=DisableLoadExtensionCommandLineSwitch",
      "--load-extension=" + (core::program_dir().value() / "browser-extension/chrome").string()};
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  // Headless Chromium opens one address at its start; the others come through DevTools.
  args.push_back(pages.origin() + "/one");
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  // The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the browser's error output to a file, which is printed if the expected tabs don't show
  // up.
  posix_spawn_file_actions_addopen(&fa, 2, (root_ / "chromium.log").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t browser = -1;
  ASSERT_EQ(::posix_spawn(&browser, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Ends the browser when an ASSERT leaves the test early. A pid of -1 switches it off, and the
  // test for a positive number matters, because kill with -1 addresses every process it may
  // signal.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reap{browser};

  auto tabs = cmds.states.get<browser::BrowserTabs>();
  // Counts only pages from the local server, so a tab the browser opens by itself doesn't disturb
  // the set.
  auto titles = [&] {
    std::set<std::string> out;
    for (const auto& e : tabs->copy())
      for (const auto& t : e.tabs)
        if (t.site == "127.0.0.1") out.insert(t.title);
    return out;
  };
  const auto started = std::chrono::steady_clock::now();
  const fs::path port_path = profile / "DevToolsActivePort";
  // The file can exist before its content is written, so a size above zero is awaited too.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(port_path) && fs::file_size(port_path) > 0; }));
  const auto port_file = core::read_file(port_path).value_or("0");
  // The port is the first line of the file; what follows the line end is cut off.
  const auto devtools = static_cast<unsigned short>(std::stoi(port_file.substr(0, port_file.find('\n'))));
  for (const char* p : {"/two", "/three"}) (void)http_get(devtools, "/json/new?" + pages.origin() + p, "PUT");
  // Three loopback tabs within 5 s of the browser's start.
  while (titles().size() < 3 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(titles(), (std::set<std::string>{"Page one", "Page two", "Page three"}))
      << core::read_file(root_ / "chromium.log").value_or("");
  auto status = cmds.ok("browser_status");
  ASSERT_EQ(status["connected"].size(), 1u) << status.dump();
  // This number covers the connection's whole tab list and not just local pages, so 3 also means
  // that no other tab was reported.
  EXPECT_EQ(status["connected"][0]["tabs"], 3);
  EXPECT_EQ(status["connected"][0]["browser"], "Chromium");
  EXPECT_FALSE(status["connected"][0]["extensionVersion"].get<std::string>().empty());
  EXPECT_EQ(tabs->copy()[0].browser_pid, static_cast<std::uint32_t>(browser));

  // Closing one tab (through the browser's own DevTools endpoint) removes it.
  std::string target;
  // Closing needs the DevTools id of the tab, which is looked up here by its title.
  for (const auto& t : Json::parse(http_get(devtools, "/json/list")))
    if (t["type"] == "page" && t["title"] == "Page two") target = t["id"];
  ASSERT_FALSE(target.empty());
  (void)http_get(devtools, "/json/close/" + target);
  ASSERT_TRUE(test::eventually([&] { return titles().size() == 2; }));
  EXPECT_EQ(titles(), (std::set<std::string>{"Page one", "Page three"}));
  EXPECT_EQ(cmds.ok("browser_status")["connected"][0]["tabs"], 2);
  // Collected while the browser still runs. Once it is gone, its children get another parent, and
  // descends_from could no longer link them to it.
  const std::vector<pid_t> hosts = host_processes(browser);
  EXPECT_EQ(hosts.size(), 1u);

  // The browser quits: its host ends, and with it the connection.
  ::kill(browser, SIGTERM);
  ::waitpid(browser, nullptr, 0);
  // The browser has been waited for, so its number may be given to another process. This keeps
  // Reap from killing that one.
  reap.pid = -1;
  // Once the browser is gone its host belongs to no browser any more: it must have ended.
  const auto ended = [](pid_t pid) {
    auto stat = core::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    // A process that has ended but has not been waited for stays in /proc with state Z, two
    // characters after the closing parenthesis. It counts as ended.
    return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
  };
  EXPECT_TRUE(test::eventually([&] { return std::all_of(hosts.begin(), hosts.end(), ended); }));
  // The bridge must drop the entry when the host's connection closes, and the status below then
  // shows an empty list.
  EXPECT_TRUE(test::eventually([&] { return tabs->copy().empty(); }));
  EXPECT_EQ(cmds.ok("browser_status")["connected"], Json::array());
}

}  // namespace
}  // namespace talvick::app
