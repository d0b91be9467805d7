/*
 * Checks the in-memory secret store directly and the system one against private D-Bus sessions.
 * For the latter, a test builds a PrivateSession, which starts a bus and on request a keyring
 * daemon, and then runs this same program again with a scenario named in its environment. In that
 * copy a static initializer calls the scenario function, prints the lines it collected and ends
 * the process. The test compares those lines with its list as a whole, so a scenario's calls and
 * its test's expected lines must change together, in the same order.
 */
#include "platform/secret_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/keychain.h"
#include "tests/support/proc_state.h"

// POSIX leaves it to the program to declare this variable. It has to stand outside the namespaces,
// or it would name a different variable.
extern char** environ;

namespace talvick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a call answered, as one comparable line.
std::string describe(const core::Result<std::optional<std::string>>& r) {
  // The error is tested first, because only a successful result may be dereferenced. Hex keeps
  // newlines and zero bytes in a secret from breaking the one-line format: "v" becomes "value 76",
  // and an empty secret becomes "value " with nothing after it, which still differs from "absent".
  if (!r) return "error: " + r.error().message;
  if (!*r) return "absent";
  return "value " + core::to_hex(**r);
}
std::string describe(const core::Status& s) { return s ? "ok" : "error: " + s.error().message; }
// Goes through the same to_hex as describe(), so an expected line and an actual one are written
// alike.
std::string value_line(std::string_view v) { return "value " + core::to_hex(v); }

// ---- the in-memory keychain ----

TEST(MemorySecretStore, StoresReplacesAndDeletes) {
  fake::MemorySecretStore store;
  EXPECT_EQ(describe(store.get("a")), "absent");
  EXPECT_EQ(describe(store.set("a", "one")), "ok");
  EXPECT_EQ(describe(store.set("a", "two")), "ok");
  EXPECT_EQ(describe(store.get("a")), value_line("two"));
  EXPECT_EQ(describe(store.set("b", "x")), "ok");
  EXPECT_EQ(describe(store.set("b", "")), "ok");  // an empty value is an empty secret
  EXPECT_EQ(describe(store.get("b")), value_line(""));
  EXPECT_EQ(describe(store.remove("b")), "ok");
  EXPECT_EQ(describe(store.get("b")), "absent");
  EXPECT_EQ(describe(store.remove("a")), "ok");
  EXPECT_EQ(describe(store.remove("a")), "ok");  // deleting nothing is fine
  EXPECT_TRUE(store.entries().empty());
  // Four gets, four sets and three removes make 11; looking at entries() does not count as a call.
  EXPECT_EQ(store.calls(), 11);
}

TEST(MemorySecretStore, FailingKeychainIsAnErrorNeverAbsent) {
  fake::MemorySecretStore store;
  ASSERT_TRUE(store.set("key", "v"));
  // The entry is stored before the keychain starts to fail, so that a wrong "absent" or a lost
  // value would show.
  store.set_state(fake::Keychain::Failing);
  auto r = store.get("key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::Timeout);
  EXPECT_EQ(r.error().message, "The keyring didn't answer in time.");
  // A name that was never stored fails as well: while the keychain can't be read, nothing can be
  // said about what it lacks.
  EXPECT_FALSE(store.get("missing"));
  EXPECT_FALSE(store.set("key", "w"));
  EXPECT_FALSE(store.remove("key"));
  // The refused set and remove must have changed nothing, so the value is still "v" and not "w".
  EXPECT_EQ(store.entries(), (std::map<std::string, std::string>{{"key", "v"}}));
  store.set_state(fake::Keychain::Working);
  EXPECT_EQ(describe(store.get("key")), value_line("v"));
}

// ---- the Secret Service through libsecret ----
//
// GLib reads the session bus address once per process, so each scenario runs in a fresh copy of
// this test program (started with TALVICK_KEYCHAIN_SCENARIO set), pointed at a private bus. The
// copy writes one line per call to standard output and ends before the tests would start.

constexpr std::string_view kUtf8Value = "p\xc3\xa4sswort \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac";
// The explicit length carries the string past its zero third byte, where construction from a plain
// C string would stop after two bytes. The bytes ff and fe never occur in UTF-8, so this value
// shows whether secrets survive as raw bytes. It must stay above scenario_ran: initializers in one
// file run from top to bottom, and round_trip reads this string during start-up.
const std::string kRawBytes("\xff\xfe\x00\x01 raw", 9);

// The calls build on each other: each read shows what the write or removal before it left in the
// keyring. The raw entry is read once more at the end, to show that removing the others did not
// touch it.
std::vector<std::string> round_trip() {
  std::vector<std::string> out;
  auto store = make_system_secret_store({.time_limit = 20s});
  out.push_back(describe(store->get("talvick-test-a")));
  out.push_back(describe(store->set("talvick-test-a", "first")));
  out.push_back(describe(store->get("talvick-test-a")));
  out.push_back(describe(store->set("talvick-test-a", "second")));
  out.push_back(describe(store->get("talvick-test-a")));
  out.push_back(describe(store->set("talvick-test-utf8", kUtf8Value)));
  out.push_back(describe(store->get("talvick-test-utf8")));
  out.push_back(describe(store->set("talvick-test-raw", kRawBytes)));
  out.push_back(describe(store->get("talvick-test-raw")));
  // Another service does not see these entries.
  auto other = make_system_secret_store({.service = "com.example.other", .time_limit = 20s});
  out.push_back(describe(other->get("talvick-test-a")));
  out.push_back(describe(store->remove("talvick-test-a")));
  out.push_back(describe(store->get("talvick-test-a")));
  out.push_back(describe(store->remove("talvick-test-a")));
  out.push_back(describe(store->set("talvick-test-utf8", "")));
  out.push_back(describe(store->get("talvick-test-utf8")));
  out.push_back(describe(store->remove("talvick-test-utf8")));
  out.push_back(describe(store->get("talvick-test-utf8")));
  out.push_back(describe(store->get("talvick-test-raw")));
  return out;
}

// The program's keychain (cache, parts, earlier service) on the real Secret Service: an empty
// secret, a split one replaced by an empty one, and removal.
std::vector<std::string> keychain_empty_secret() {
  std::vector<std::string> out;
  auto keychain = make_system_keychain({.time_limit = 20s});
  // A secret of this length is stored in parts, so the empty one that follows has parts to clear
  // away.
  out.push_back(describe(keychain->set("pipelines-client-test", std::string(1300, 'x'))));
  out.push_back(describe(keychain->set("pipelines-client-test", "")));
  out.push_back(describe(keychain->get("pipelines-client-test")));
  auto fresh = make_system_keychain({.time_limit = 20s});  // nothing cached
  out.push_back(describe(fresh->get("pipelines-client-test")));
  auto raw = make_system_secret_store({.time_limit = 20s});
  // Asks the plain store for a part by its entry name, because a part left behind would not show
  // in what the keychain itself answers.
  out.push_back(describe(raw->get("pipelines-client-test#part1")));
  out.push_back(describe(fresh->remove("pipelines-client-test")));
  // Read through yet another keychain, so that the answer comes from the Secret Service and not
  // from what `fresh` remembers.
  out.push_back(describe(make_system_keychain({.time_limit = 20s})->get("pipelines-client-test")));
  return out;
}

// Writes fail from the chosen one on (the Secret Service going away part-way).
class FailingFrom final : public SecretStore {
 public:
  explicit FailingFrom(std::shared_ptr<SecretStore> store) : inner(std::move(store)) {}
  core::Result<std::optional<std::string>> get(std::string_view name) override { return inner->get(name); }
  core::Status set(std::string_view name, std::string_view value) override {
    // While fail_from is 0 the && stops before the increment, so those writes are not counted.
    // With fail_from at 2, the first write after that goes through (sets is 1) and the second and
    // later ones fail. Setting fail_from back to 0 lets writes through again but keeps the count.
    // Reads and removals are passed on in either case.
    if (fail_from > 0 && ++sets >= fail_from) return core::fail("The keyring didn't answer in time.");
    return inner->set(name, value);
  }
  core::Status remove(std::string_view name) override { return inner->remove(name); }
  std::shared_ptr<SecretStore> inner;
  int sets = 0;
  int fail_from = 0;
};

// A split secret replaced by another whose writing fails part-way, on the real Secret Service:
// the old secret reads whole, then a full write of the new one reads whole.
std::vector<std::string> keychain_interrupted_write() {
  std::vector<std::string> out;
  // Both values are 2401 characters long and change letter after 1200 and 2400. A mix of old and
  // new parts, a missing part or a wrong order therefore equals neither value, and the length
  // alone can't hide it.
  const std::string old_value = std::string(1200, 'o') + std::string(1200, 'p') + "q";
  const std::string new_value = std::string(1200, 'n') + std::string(1200, 'm') + "l";
  auto failing = std::make_shared<FailingFrom>(make_system_secret_store({.time_limit = 20s}));
  out.push_back(describe(Keychain(failing, nullptr).set("pipelines-account-test", old_value)));
  // The first write through the plain Keychain was not counted, so counting starts with the new
  // secret's first part.
  failing->fail_from = 2;  // the second new part fails
  out.push_back(describe(Keychain(failing, nullptr).set("pipelines-account-test", new_value)));
  auto read = make_system_keychain({.time_limit = 20s})->get("pipelines-account-test");
  // Prints a short label on a match instead of 4802 hex digits. Otherwise the full answer is
  // printed, so that the failing test shows what was read. The three conditions go from outside
  // in: the call succeeded, an entry exists, its content is right.
  out.push_back(read && *read && **read == old_value ? "old value" : describe(read));
  failing->fail_from = 0;
  out.push_back(describe(Keychain(failing, nullptr).set("pipelines-account-test", new_value)));
  read = make_system_keychain({.time_limit = 20s})->get("pipelines-account-test");
  out.push_back(read && *read && **read == new_value ? "new value" : describe(read));
  auto raw = make_system_secret_store({.time_limit = 20s});
  out.push_back(describe(raw->get("pipelines-account-test#part1")));  // the old set is gone
  out.push_back(describe(make_system_keychain({.time_limit = 20s})->remove("pipelines-account-test")));
  // The removal must leave nothing behind under this second kind of part name either.
  out.push_back(describe(raw->get("pipelines-account-test#b-part1")));
  return out;
}

// Stores an entry while the keyring is still unlocked, then locks the default collection directly
// through libsecret and reads through the store again. If the preparation fails, its reason
// becomes an output line, which the test's comparison then shows.
std::vector<std::string> locked_keychain() {
  std::vector<std::string> out;
  auto store = make_system_secret_store({.time_limit = 5s});
  out.push_back(describe(store->set("talvick-test-locked", "kept")));
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  SecretCollection* collection =
      service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                 SECRET_COLLECTION_NONE, nullptr, &err)
              : nullptr;
  if (!collection) {
    out.push_back(std::string("setup failed: ") + (err ? err->message : "no default collection"));
    return out;
  }
  // A list of one element, built on the stack, so there is no list to free afterwards.
  GList one = {collection, nullptr, nullptr};
  // The call returns how many objects it locked. Below 1 covers both an error and a lock that did
  // nothing; in the second case `err` is still null, hence the fallback text.
  if (secret_service_lock_sync(service, &one, nullptr, nullptr, &err) < 1) {
    out.push_back(std::string("lock failed: ") + (err ? err->message : "nothing locked"));
    return out;
  }
  // No prompter runs on the private bus, so the entry cannot be unlocked: the keychain stays
  // unreadable, which must never read as "no entry".
  out.push_back(describe(store->get("talvick-test-locked")));
  // Locked items still show their attributes, so an entry that was never stored is known to be
  // missing.
  out.push_back(describe(store->get("talvick-test-never-stored")));
  return out;
}

// Makes each kind of call on a bus where nobody owns the Secret Service's name. Errors are printed
// as the number of their kind, which the test computes from the same enum, so the comparison does
// not depend on the wording.
std::vector<std::string> no_secret_service() {
  std::vector<std::string> out;
  auto store = make_system_secret_store({.time_limit = 10s});
  auto got = store->get("talvick-test-a");
  out.push_back(got ? describe(got) : "error " + std::to_string(static_cast<int>(got.error().kind)));
  auto set = store->set("talvick-test-a", "v");
  out.push_back(set ? "ok" : "error " + std::to_string(static_cast<int>(set.error().kind)));
  auto removed = store->remove("talvick-test-a");
  out.push_back(removed ? "ok" : "error " + std::to_string(static_cast<int>(removed.error().kind)));
  if (!got) {
    // Only the fixed start of the message is expected; what follows the colon is left open. A
    // message that starts differently is printed whole, to show up in the failed comparison.
    auto& m = got.error().message;
    out.push_back(core::starts_with(m, "The system keyring isn't available: ") ? "unavailable text"
                                                                                 : m);
  }
  return out;
}

// GDBus hands the filter ownership of the message and takes back what it returns. Null means the
// message is swallowed, so it has to be released here. Only incoming method calls are dropped:
// replies must pass, or the squatter's own RequestName call would never get its answer.
GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

std::vector<std::string> silent_secret_service() {
  std::vector<std::string> out;
  // A peer that owns the Secret Service's name and never answers a call.
  GError* err = nullptr;
  // Opens a connection of its own to the private bus. As a message bus connection it registers
  // with the bus and gets a unique name, which it needs before it can own another one.
  GDBusConnection* squatter = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!squatter) {
    out.push_back(std::string("setup failed: ") + err->message);
    return out;
  }
  // The filter goes in before the name is claimed. GDBus answers a call for an unknown object with
  // an error by itself, and a client would take that as a reply instead of silence.
  g_dbus_connection_add_filter(squatter, drop_method_calls, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      squatter, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!reply) {
    out.push_back(std::string("setup failed: ") + err->message);
    return out;
  }
  g_variant_unref(reply);
  // Each call here waits out the whole limit, so a short one keeps the test quick.
  auto store = make_system_secret_store({.time_limit = 300ms});
  auto got = store->get("talvick-test-a");
  out.push_back(got ? describe(got) : "error " + std::to_string(static_cast<int>(got.error().kind)));
  if (!got) out.push_back(got.error().message);
  // A second call on the same store shows that one timeout does not leave the next call hanging or
  // failing in another way.
  auto set = store->set("talvick-test-a", "v");
  out.push_back(describe(set));
  return out;
}

// The table is a local static, built on first use, because scenario_ran asks for it while the
// program's globals are still being initialized. The names are the ones the tests pass to
// run_scenario.
const std::map<std::string, std::function<std::vector<std::string>()>>& scenarios() {
  static const std::map<std::string, std::function<std::vector<std::string>()>> table = {
      {"round_trip", round_trip},
      {"keychain_empty_secret", keychain_empty_secret},
      {"keychain_interrupted_write", keychain_interrupted_write},
      {"locked_keychain", locked_keychain},
      {"no_secret_service", no_secret_service},
      {"silent_secret_service", silent_secret_service},
  };
  return table;
}

// Runs the scenario named in the environment, if any, before GoogleTest starts.
[[maybe_unused]] const bool scenario_ran = [] {
  // In the ordinary test run the variable is not set, so the initializer ends here and the tests
  // start as usual.
  const char* name = std::getenv("TALVICK_KEYCHAIN_SCENARIO");
  if (!name) return false;
  std::string text;
  auto it = scenarios().find(name);
  if (it == scenarios().end()) {
    text = "unknown scenario\n";
  } else {
    for (auto& line : it->second()) text += line + "\n";
  }
  // The lines go out together once the scenario has returned; one that crashes on the way prints
  // none of them.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // _Exit runs no destructors or exit handlers and need not flush streams, which is why stdout is
  // flushed just before. The status is 0 for an unknown scenario too; there the printed text makes
  // the comparison fail.
  std::_Exit(0);
}();

// Looks through the folders of PATH in order. With "/usr/bin:/bin" the colon is at 8: "/usr/bin"
// is tried, nine characters are dropped, and "/bin" is tried as the last one, since no colon
// follows. If PATH is not set, these two folders are used.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Runs argv with extra environment variables; answers its standard output (empty when it
// cannot start) and stores its exit status.
std::string run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::string& input, int* status) {
  std::vector<std::string> env_text;
  // Inherited variables that `env` also sets are left out. With two entries of the same name it
  // would be up to the reader which one counts, and a scenario could end up on the user's own
  // session bus.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto key = entry.substr(0, entry.find('='));
    if (!env.contains(std::string(key))) env_text.emplace_back(entry);
  }
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The pointers are taken only after the vector of strings is complete, since growing it could
  // move the texts they point to. From here on env_text, and below argv_copy, must stay unchanged
  // until the spawn.
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int out_pipe[2], in_pipe[2];
  // Close-on-exec leaves the child just the two ends that are duplicated to 0 and 1. If it
  // inherited the write end of its own input as well, it would never see that input end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  // posix_spawnp returns the error number itself. A status of -1 does not count as a normal exit,
  // so both a test for 0 and WIFEXITED treat the failed start as a failure.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(in_pipe[1]);
    *status = -1;
    return {};
  }
  // The input is written before any output is read. That doesn't block, because the inputs used
  // here are a few bytes and fit in the pipe's buffer. Closing the pipe afterwards tells the child
  // that its input is complete.
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  std::string out;
  char buf[4096];
  // read() returns 0 only when the last writer has closed the pipe, which is why the parent closed
  // its own copy of the write end above. A program that goes into the background holds this loop
  // up for as long as it keeps its standard output open. A read interrupted by a signal is tried
  // again.
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  ::waitpid(pid, status, 0);
  return out;
}

// Splits at newlines without adding an empty line after a final one. For "ok\nabsent" the newline
// at 2 gives "ok" and start 3; no other follows, so the end is 9, the rest is "absent", and start
// 10 ends the loop. Empty lines in between are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Absent also serves the silent scenario, which needs the service's name to be free so that it can
// claim it itself.
enum class Keyring { Running, Absent };

// A private session bus (with HOME and XDG folders of its own) that activates no services; with
// Keyring::Running an unlocked gnome-keyring serves the Secret Service on it.
class PrivateSession {
 public:
  // Sets the session up step by step and stops at the first failure, with the reason in problem_.
  // The members not reached keep their empty or zero values, which the destructor relies on, and a
  // test has to check problem() before it runs a scenario.
  explicit PrivateSession(Keyring keyring) {
    auto base = core::temp_dir() / "talvick-keychain-XXXXXX";
    std::string tmpl = base.string();
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it can change. dir_ is set
    // only after it succeeded, so the destructor never removes a folder that this session did not
    // make.
    if (!::mkdtemp(tmpl.data())) {
      problem_ = "couldn't make a temporary folder";
      return;
    }
    dir_ = tmpl;
    for (auto sub : {"home", "data", "config", "cache", "runtime"})
      fs::create_directories(dir_ / sub);
    // The XDG rules require the runtime folder to be accessible to its owner only.
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    // The unnamed stream is closed at the end of this statement, so the file is complete when
    // dbus-daemon reads it. The configuration names no service folders, so a call to a name nobody
    // owns fails instead of starting the desktop's keyring.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
        << "  <listen>unix:dir=" << dir_.string() << "</listen>\n"
        << "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    int status = 0;
    // With --fork the started process ends once the bus runs in the background, so run() can
    // return. The address and then the process id arrive on standard output, one line each; fewer
    // than two lines count as a failed start.
    auto out = run({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--fork",
                    "--print-address=1", "--print-pid=1"},
                   {}, "", &status);
    auto lines = lines_of(out);
    if (status != 0 || lines.size() < 2) {
      problem_ = "dbus-daemon didn't start: " + out;
      return;
    }
    address_ = lines[0];
    bus_pid_ = std::atoi(lines[1].c_str());
    // The folders lie inside dir_, so the keyring daemon keeps its files there and the user's own
    // keyring is not touched. NO_AT_BRIDGE keeps GTK's accessibility bridge from looking for a bus
    // of its own.
    env_ = {{"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"DBUS_SESSION_BUS_ADDRESS", address_},
            {"NO_AT_BRIDGE", "1"}};
    if (keyring == Keyring::Running) {
      // The daemon reads the password from its standard input and unlocks the keyring with it, so
      // no prompt is needed. Its start alone is not enough: the scenarios can begin only once it
      // owns its name on the bus, which is waited for next.
      run({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"}, env_,
          "test-password", &status);
      if (status != 0 || !wait_for_name("org.freedesktop.secrets")) {
        problem_ = "gnome-keyring-daemon didn't start";
        return;
      }
      // The daemon detached itself; ask the bus for its process to end it with the session.
      auto reply = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                        "string:org.freedesktop.secrets"},
                       env_, "", &status);
      // The reply holds a line such as "uint32 4711". The searched text is seven characters long,
      // so the number starts at `at` + 7, and atoi stops at the end of the digits. If it isn't
      // found, keyring_pid_ stays 0.
      if (auto at = reply.find("uint32 "); at != std::string::npos)
        keyring_pid_ = std::atoi(reply.c_str() + at + 7);
    }
  }

  ~PrivateSession() {
    // Both daemons are told to end before either is waited for, so they shut down side by side. A
    // pid of 0 means there is none, and it must be skipped: kill() with 0 would signal the test's
    // whole process group.
    for (pid_t pid : {keyring_pid_, bus_pid_})
      if (pid > 0) ::kill(pid, SIGTERM);
    for (pid_t pid : {keyring_pid_, bus_pid_})
      if (pid > 0) wait_gone(pid);
    // The folder goes last, after the daemons had time to end, as a running one could still write
    // to it. The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  [[nodiscard]] const std::string& problem() const { return problem_; }

  // The scenario's lines, run in a fresh copy of this program on this session.
  std::vector<std::string> run_scenario(const std::string& name) {
    // Works on a copy, so that the scenario's name does not stay in the session's own environment.
    auto env = env_;
    env["TALVICK_KEYCHAIN_SCENARIO"] = name;
    int status = 0;
    // Inside this process the link leads to the running test program, so the copy is the same
    // build wherever it was started from.
    auto out = run({"/proc/self/exe"}, env, "", &status);
    auto lines = lines_of(out);
    // Adds a line that no test expects, so a copy that crashed fails the comparison even if its
    // output was right.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      lines.push_back("exit status " + std::to_string(status));
    return lines;
  }

 private:
  // Asks the bus up to 200 times with 50 ms between, which is ten seconds plus the time the
  // dbus-send runs take. NameHasOwner only looks the name up and does not call its owner.
  bool wait_for_name(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      auto out = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                      "string:" + name},
                     env_, "", &status);
      if (out.find("boolean true") != std::string::npos) return true;
      ::usleep(50'000);
    }
    return false;
  }

  // Daemons are not our children: wait until the process is gone or a zombie.
  static void wait_gone(pid_t pid) {
    // Waits for up to about five seconds, then gives up quietly so that cleaning up can't hang the
    // test run.
    for (int i = 0; i < 100; ++i) {
      if (test::process_gone(pid)) return;
      ::usleep(50'000);
    }
  }

  fs::path dir_;
  std::string address_;
  // Zero means no such process is known; the destructor then leaves it alone.
  pid_t bus_pid_ = 0;
  pid_t keyring_pid_ = 0;
  std::map<std::string, std::string> env_;
  // Empty when the session is ready for use; otherwise the first thing that went wrong while
  // setting it up.
  std::string problem_;
};

// GTEST_SKIP returns only from the function it stands in, which therefore has to be void. The test
// itself would go on, so each caller checks IsSkipped() right after this and returns.
void skip_without(std::initializer_list<const char*> programs) {
  for (auto* p : programs)
    if (!on_path(p)) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
}

TEST(LibsecretStore, StoresReadsAndDeletesEntries) {
  skip_without({"dbus-daemon", "dbus-send", "gnome-keyring-daemon"});
  if (IsSkipped()) return;
  PrivateSession session(Keyring::Running);
  ASSERT_EQ(session.problem(), "");
  EXPECT_EQ(session.run_scenario("round_trip"),
            (std::vector<std::string>{
                "absent",                   // nothing stored yet
                "ok", value_line("first"),  // stored and read back
                "ok", value_line("second"), // replaced
                "ok", value_line(kUtf8Value),
                "ok", value_line(kRawBytes),
                "absent",                   // another service's entry of the same name
                "ok", "absent",             // deleted
                "ok",                       // deleting again is fine
                "ok", value_line(""),       // an empty value is stored as an empty secret
                "ok", "absent",             // and removing it deletes it
                value_line(kRawBytes),      // the other entries stay
            }));
}

TEST(LibsecretStore, TheKeychainKeepsAnEmptySecretUntilRemoved) {
  skip_without({"dbus-daemon", "dbus-send", "gnome-keyring-daemon"});
  if (IsSkipped()) return;
  PrivateSession session(Keyring::Running);
  ASSERT_EQ(session.problem(), "");
  EXPECT_EQ(session.run_scenario("keychain_empty_secret"),
            (std::vector<std::string>{
                "ok", "ok", value_line(""),  // a split secret replaced by an empty one
                value_line(""),              // read back from the Secret Service
                "absent",                    // the old parts are gone
                "ok", "absent",              // removed
            }));
}

TEST(LibsecretStore, ASplitSecretSurvivesAWriteThatFailsPartWay) {
  skip_without({"dbus-daemon", "dbus-send", "gnome-keyring-daemon"});
  if (IsSkipped()) return;
  PrivateSession session(Keyring::Running);
  ASSERT_EQ(session.problem(), "");
  EXPECT_EQ(session.run_scenario("keychain_interrupted_write"),
            (std::vector<std::string>{
                "ok",
                "error: The keyring didn't answer in time.",
                "old value",  // the failed write left the old secret whole
                "ok", "new value",
                "absent",  // the old parts went once the new ones were named
                "ok", "absent",
            }));
}

TEST(LibsecretStore, LockedKeychainIsAnErrorNotAbsent) {
  skip_without({"dbus-daemon", "dbus-send", "gnome-keyring-daemon"});
  if (IsSkipped()) return;
  PrivateSession session(Keyring::Running);
  ASSERT_EQ(session.problem(), "");
  EXPECT_EQ(session.run_scenario("locked_keychain"),
            (std::vector<std::string>{"ok", "error: The keyring is locked.", "absent"}));
}

// Only the bus program is required: dbus-send is used solely when a keyring is started.
TEST(LibsecretStore, NoSecretServiceOnTheBusIsAnError) {
  skip_without({"dbus-daemon"});
  if (IsSkipped()) return;
  PrivateSession session(Keyring::Absent);
  ASSERT_EQ(session.problem(), "");
  auto unavailable = "error " + std::to_string(static_cast<int>(core::ErrorKind::Unavailable));
  EXPECT_EQ(session.run_scenario("no_secret_service"),
            (std::vector<std::string>{unavailable, unavailable, unavailable,
                                      "unavailable text"}));
}

// The peer that keeps silent is made inside the scenario, so the session is started without a
// keyring. The kind is checked for the read, and the message for both the read and the write.
TEST(LibsecretStore, SilentSecretServiceTimesOut) {
  skip_without({"dbus-daemon"});
  if (IsSkipped()) return;
  PrivateSession session(Keyring::Absent);
  ASSERT_EQ(session.problem(), "");
  auto timeout = "error " + std::to_string(static_cast<int>(core::ErrorKind::Timeout));
  EXPECT_EQ(session.run_scenario("silent_secret_service"),
            (std::vector<std::string>{timeout, "The keyring didn't answer in time.",
                                      "error: The keyring didn't answer in time."}));
}

}  // namespace
}  // namespace talvick::platform
