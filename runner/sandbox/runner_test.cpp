// The real talvick-sandbox, started as a child with its two pipes, spoken to in frames.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "runner/protocol/frames.h"
#include "runner/sandbox/engine.h"
#include "runner/sandbox/host_functions.h"

namespace talvick::runner::sandbox {
namespace {

using protocol::FailureKind;
using protocol::RunResult;
using core::Json;

// Plays the desktop's side of the pipes for one child runner, which it owns. A test must take the
// Ready frame with ready() before it calls run(), because run() accepts just ReadFile and Done and
// reports another frame as a failure.
class Peer {
 public:
  explicit Peer(std::string program = TALVICK_SANDBOX_PROGRAM, std::vector<std::string> env = {}) {
    platform::ChildLaunch launch;
    launch.program = std::move(program);
    launch.env = std::move(env);
    child_ = std::move(platform::start_child(launch).value());
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    err_ = child_->take_stderr();
  }
  ~Peer() { child_->close(std::chrono::milliseconds(200)); }

  // A failed read, the end of the output and an undecodable frame all give nullopt, so tests that
  // need the cause check the exit code as well.
  std::optional<protocol::FromRunner> read() {
    auto frame = protocol::read_frame(out_.get());
    if (!frame || !*frame) return std::nullopt;
    auto m = protocol::decode_from_runner(**frame);
    if (!m) return std::nullopt;
    return *m;
  }
  bool send(const protocol::ToRunner& m) { return protocol::write_frame(in_.get(), protocol::encode(m)).has_value(); }
  void send_raw(std::string_view body) { (void)protocol::write_frame(in_.get(), body); }
  void close_input() { in_.reset(); }
  bool ready() {
    auto m = read();
    return m && std::holds_alternative<protocol::Ready>(*m) && std::get<protocol::Ready>(*m).sandboxed;
  }
  // Runs one script; file requests are answered from `files` (handle → text).
  RunResult run(std::uint64_t id, std::string source, Json input, Limits limits = {2000, 32, 20'000'000'000ULL},
                std::map<std::string, std::string> files = {}) {
    // The files flag follows from the map: a test that passes no files gets the guest without
    // files.read, whatever its script calls.
    EXPECT_TRUE(send(protocol::Run{id, std::move(source), std::move(input), !files.empty(), limits}));
    for (;;) {
      auto m = read();
      if (!m) {
        ADD_FAILURE() << "the runner stopped";
        return {};
      }
      if (auto* r = std::get_if<protocol::ReadFile>(&*m)) {
        // An unknown handle still gets a File frame, with error set in place of text. The runner
        // blocks on that answer in the middle of the run, so leaving it out would hang both sides.
        auto it = files.find(r->handle);
        protocol::File answer{r->id, std::nullopt, std::nullopt};
        if (it != files.end()) answer.text = it->second;
        else answer.error = "That isn't a file from the step before.";
        send(answer);
        continue;
      }
      if (auto* d = std::get_if<protocol::Done>(&*m)) {
        EXPECT_EQ(d->id, id);
        return d->result;
      }
      ADD_FAILURE() << "unexpected frame";
      return {};
    }
  }
  // The exit code once it ends (waiting at most a few seconds), and its standard error.
  int exit_code() {
    // 500 polls 10 ms apart give about 5 s, after which -1 means that it's still running. A death
    // by signal is 128 plus the signal's number, which keeps it apart from the runner's own exit
    // codes.
    for (int i = 0; i < 500; ++i) {
      if (auto status = child_->try_wait()) return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // Reads until the child's end of the pipe closes, so it blocks while the child lives; call it
  // after exit_code().
  std::string error_text() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  int pid() const { return child_->pid(); }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  platform::OwnedFd in_, out_, err_;
};

// All cases go through one runner process in order, so a case also shows that the ones before it,
// including those stopped for memory, stack or time, left it able to serve. An empty failure means
// success and decides how message_or_output is read.
TEST(Runner, EachWayARunEnds) {
  struct Case {
    std::string name;
    std::string source;
    Limits limits;
    std::optional<FailureKind> failure;
    std::string message_or_output;  // the message, or the output's JSON text
  };
  const Limits normal{2000, 32, 20'000'000'000ULL};
  const std::string loop = "export function run(i) { for (;;) {} }";
  // The limits let one run out well before the others: the fuel case has 5 s for 1,000,000
  // operations. At the answer limit, 262,137 letters plus the 8 bytes of {"s":""} make 262,145,
  // one over 262,144, though both print as 256 KB. 3e6 letters fail under 8 MB because the
  // engine's heap gets 2 MiB there. The 5000 awaits sum 0 to 4999, which is 12,497,500. Some
  // expected texts quote the script engine's own wording and change with it.
  const std::vector<Case> cases = {
      {"uppercases a field", "export function run(input) { return { text: input.text.toUpperCase() }; }", normal,
       std::nullopt, R"({"text":"HELLO"})"},
      {"members in byte order", "export function run() { return { b: 1, a: 2 }; }", normal, std::nullopt, R"({"a":2,"b":1})"},
      {"time, 1.5 s", loop, {1500, 32, 20'000'000'000ULL}, FailureKind::Time, "Stopped: it used its time limit (1.5 s)."},
      {"fuel", loop, {5000, 32, 1'000'000}, FailureKind::Fuel, "Stopped: it used its instruction budget."},
      {"memory", "export function run() { const a = []; for (;;) a.push(new Array(100000).fill(1)); }",
       {5000, 16, 20'000'000'000ULL}, FailureKind::Memory, "Stopped: it used its memory limit (16 MB)."},
      {"deep recursion", "export function run() { function f(n) { return f(n + 1) + 1; } return f(0); }", normal,
       FailureKind::Stack, "Stopped: its recursion went too deep."},
      {"not an object", "export function run() { return 5; }", normal, FailureKind::Output,
       "run() must return an object, such as { total: 3 }"},
      {"null", "export function run() { return null; }", normal, FailureKind::Output,
       "run() must return an object, such as { total: 3 }"},
      {"10 MB of output", "export function run() { return { s: 'x'.repeat(10 * 1024 * 1024) }; }", {2000, 64, 20'000'000'000ULL},
       FailureKind::Output, "Stopped: its output is 10240 KB; the limit is 256 KB."},
      {"an output at the answer limit", "export function run() { return { s: 'x'.repeat(262144 - 7) }; }", normal,
       FailureKind::Output, "Stopped: its output is 256 KB; the limit is 256 KB."},
      {"a thrown error", "export function run() { throw new Error('boom'); }", normal, FailureKind::Script,
       "The sandbox stopped it: Error: boom"},
      {"a syntax error", "export function run( {", normal, FailureKind::Script,
       "The sandbox stopped it: SyntaxError: invalid property name"},
      {"no run export", "export const x = 1;", normal, FailureKind::Script,
       "The sandbox stopped it: the code must export a run function: export function run(input) { … }"},
      {"an import", "import fs from 'fs'; export function run() { return {}; }", normal, FailureKind::Script,
       "The sandbox stopped it: ReferenceError: could not load module 'fs'"},
      {"not JSON", "export function run() { return { n: 1n }; }", normal, FailureKind::Output,
       "run() must return an object that JSON can hold: TypeError: BigInt are forbidden in JSON.stringify"},
      {"eval, WebAssembly and SharedArrayBuffer stay inside",
       "export function run() { return { e: eval('1 + 1'), w: typeof WebAssembly, s: typeof SharedArrayBuffer }; }",
       normal, std::nullopt, R"({"e":2,"s":"function","w":"undefined"})"},
      {"prototype tricks reach nothing",
       "export function run() { Object.prototype.polluted = 1; const g = (0, eval)('this');"
       " return { p: ({}).polluted, fs: typeof g.require, proc: typeof g.process, std: typeof g.std, os: typeof g.os,"
       " files: typeof g.files }; }",
       normal, std::nullopt, R"({"files":"undefined","fs":"undefined","os":"undefined","p":1,"proc":"undefined","std":"undefined"})"},
      {"files.read on the plain guest", "export function run(i) { return { t: files.read(i) }; }", normal,
       FailureKind::Script, "The sandbox stopped it: ReferenceError: files is not defined"},
      {"the clock moves in whole seconds", "export function run() { return { ms: Date.now() % 1000, r: Math.random() < 1 }; }",
       normal, std::nullopt, R"({"ms":0,"r":true})"},
      // Half of a surrogate pair, in a value or a key, becomes U+FFFD; an escaped backslash
      // before the same letters stays as it is.
      {"half of an emoji in the output",
       R"(export function run() { return { s: "😀".slice(0, 1), k: { ["😀".slice(1)]: 1 }, t: "\\ud800", w: "😀" }; })", normal,
       std::nullopt, "{\"k\":{\"\xEF\xBF\xBD\":1},\"s\":\"\xEF\xBF\xBD\",\"t\":\"\\\\ud800\",\"w\":\"😀\"}"},
      {"half of an emoji in an error", R"(export function run() { throw new Error("😀".slice(0, 1)); })", normal,
       FailureKind::Script, "The sandbox stopped it: Error: \xEF\xBF\xBD"},
      {"half of an emoji thrown by the module", R"(throw new Error("x" + "😀".slice(0, 1)); export function run() {})", normal,
       FailureKind::Script, "The sandbox stopped it: Error: x\xEF\xBF\xBD"},
      // The kind comes from what the run was refused, not from the words of its error.
      {"a script's words about memory", "export function run() { throw new Error('out of memory (not really)'); }", normal,
       FailureKind::Script, "The sandbox stopped it: Error: out of memory (not really)"},
      {"an array of texts grown to the limit", "export function run() { const a = []; for (;;) a.push('x' + a.length); }",
       {5000, 24, 20'000'000'000ULL}, FailureKind::Memory, "Stopped: it used its memory limit (24 MB)."},
      {"an array of arrays grown to the limit", "export function run() { const a = []; for (;;) a.push([1, 2, 3]); }",
       normal, FailureKind::Memory, "Stopped: it used its memory limit (32 MB)."},
      {"the memory error caught and another thrown",
       "export function run() { try { const a = []; for (;;) a.push([a.length]); } catch (e) { throw new Error('gave up: ' + e); } }",
       normal, FailureKind::Memory, "Stopped: it used its memory limit (32 MB)."},
      {"the smallest limit runs a script", "export function run() { const a = []; for (let k = 0; k < 1000; k++) a.push({ k }); return { n: a.length }; }",
       {2000, 8, 20'000'000'000ULL}, std::nullopt, R"({"n":1000})"},
      {"the smallest limit holds a large text", "export function run() { return { n: 'x'.repeat(3e6).length }; }",
       {2000, 8, 20'000'000'000ULL}, FailureKind::Memory, "Stopped: it used its memory limit (8 MB)."},
      {"a script's words about its stack", "export function run() { throw new RangeError('Maximum call stack size exceeded'); }",
       normal, FailureKind::Script, "The sandbox stopped it: RangeError: Maximum call stack size exceeded"},
      {"deep recursion within the limit, then an error",
       "export function run() { function f(n) { return n === 0 ? 0 : f(n - 1) + 1; } f(1000); throw new Error('then this'); }",
       normal, FailureKind::Script, "The sandbox stopped it: Error: then this"},
      {"the stack error caught and another thrown",
       "export function run() { function f(n) { return f(n + 1) + 1; } try { f(0); } catch (e) { throw new Error('gave up: ' + e); } }",
       normal, FailureKind::Stack, "Stopped: its recursion went too deep."},
      {"deep recursion in the module", "function f(n) { return f(n + 1) + 1; } f(0); export function run() { return {}; }", normal,
       FailureKind::Stack, "Stopped: its recursion went too deep."},
      {"an output nested too deep to write",
       "export function run() { const o = {}; let x = o; for (let i = 0; i < 100000; i++) { x.a = {}; x = x.a; } return o; }",
       normal, FailureKind::Stack, "Stopped: its recursion went too deep."},
      // An async run() is awaited, its job queue run within the run's limits.
      {"an async run", "export async function run(i) { return { t: await Promise.resolve(i.text) }; }", normal, std::nullopt,
       R"({"t":"hello"})"},
      {"an async run awaiting 5000 times", "export async function run() { let n = 0; for (let k = 0; k < 5000; k++) n += await k; return { n }; }",
       normal, std::nullopt, R"({"n":12497500})"},
      {"an async run that throws", "export async function run() { await 0; throw new Error('late'); }", normal,
       FailureKind::Script, "The sandbox stopped it: Error: late"},
      {"an async run that never settles", "export async function run() { await new Promise(() => {}); return {}; }", normal,
       FailureKind::Script, "The sandbox stopped it: run() is async and its promise never settled"},
      {"time, an async run that keeps awaiting", "export async function run() { for (;;) await 0; }",
       {1500, 32, 20'000'000'000ULL}, FailureKind::Time, "Stopped: it used its time limit (1.5 s)."},
      {"an async run answering a number", "export async function run() { return 5; }", normal, FailureKind::Output,
       "run() must return an object, such as { total: 3 }"},
  };
  Peer peer;
  ASSERT_TRUE(peer.ready());
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    const RunResult r = peer.run(++id, c.source, Json{{"text", "hello"}}, c.limits);
    EXPECT_EQ(r.failure, c.failure) << c.name << ": " << r.message.value_or("");
    if (c.failure) {
      EXPECT_EQ(r.message.value_or(""), c.message_or_output) << c.name;
      // A failed run must carry no output, not even one that was built and then refused, as in the
      // 10 MB case.
      EXPECT_TRUE(r.output.is_null()) << c.name;
    } else {
      EXPECT_EQ(core::to_json_text(r.output), c.message_or_output) << c.name;
    }
    // Fuel is counted in steps of 10,000, so this budget is exactly 100 callbacks, and the figure
    // reported must be the whole budget without overshoot.
    if (c.name == "fuel") {
      EXPECT_EQ(r.fuel_used, 1'000'000u);
    }
    // Picks both 1.5 s cases by the start of their names, so a renamed case loses these checks.
    // The deadline is 151 ticks of 10 ms: the extra tick makes up for the one already under way,
    // so the run isn't stopped before 1500 ms. The upper bound leaves room for a slow machine.
    if (c.name.starts_with("time")) {
      EXPECT_GE(r.elapsed_ms, 1500u);
      EXPECT_LT(r.elapsed_ms, 3000u);
      EXPECT_GT(r.fuel_used, 0u);
    }
  }
}

TEST(Runner, LogsAndTheFilesGuest) {
  Peer peer;
  ASSERT_TRUE(peer.ready());
  // Logged arguments are joined by spaces, with an object written as JSON, and log() without
  // arguments still records an empty line. The script hands its whole input to files.read, which
  // takes the handle from it.
  RunResult r = peer.run(1, "export function run(i) { log('one', 2, {a: 1}); log(); return { t: files.read(i), n: i.n }; }",
                         Json{{"handle", "fh_1"}, {"n", 3}}, {2000, 32, 20'000'000'000ULL}, {{"fh_1", "the text"}});
  EXPECT_EQ(core::to_json_text(r.output), R"({"n":3,"t":"the text"})");
  EXPECT_EQ(r.logs, (std::vector<std::string>{"one 2 {\"a\":1}", ""}));
  struct Case {
    std::string name;
    Json input;
    std::string message;
  };
  // The refusals come from different sides. The first text is what Peer sends for an unknown
  // handle, passed on to the script as an Error; the second isn't among Peer's answers, so the
  // runner itself must have raised it.
  const std::vector<Case> refusals = {
      {"a handle the desktop doesn't know", Json{{"handle", "fh_x"}},
       "The sandbox stopped it: Error: That isn't a file from the step before."},
      {"no handle", Json{{"path", "/etc/passwd"}},
       "The sandbox stopped it: Error: files.read needs a file from the step before (its handle)"},
  };
  for (const auto& c : refusals) {
    // The map stays filled although neither case finds its file there: an empty one would select
    // the guest without files.read, and a ReferenceError would replace both messages.
    r = peer.run(2, "export function run(i) { return { t: files.read(i) }; }", c.input, {2000, 32, 20'000'000'000ULL},
                 {{"fh_1", "the text"}});
    EXPECT_EQ(r.message.value_or(""), c.message) << c.name;
  }
  // The same runner goes on serving after a script stopped for time.
  r = peer.run(3, "export function run() { for (;;) {} }", nullptr, {100, 32, 20'000'000'000ULL});
  EXPECT_EQ(r.failure, FailureKind::Time);
  r = peer.run(4, "export function run() { return { ok: true }; }", nullptr);
  EXPECT_EQ(core::to_json_text(r.output), R"({"ok":true})");
}

// A message that decodes but isn't a run gets a Done with id 0, and serving goes on. A body that
// doesn't decode ends the runner with 0, and a wrong answer to a pending file request ends it with
// 4. The last two end the process, so each block has its own Peer.
TEST(Runner, FramesItDoesntExpect) {
  {
    Peer peer;
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(peer.send(protocol::File{5, "x", std::nullopt}));
    auto m = peer.read();
    ASSERT_TRUE(m && std::holds_alternative<protocol::Done>(*m));
    const auto& done = std::get<protocol::Done>(*m);
    EXPECT_EQ(protocol::encode(protocol::FromRunner(done)),
              R"({"type":"done","id":0,"result":{"output":null,"failure":"internal","message":"expected a run","logs":[],"elapsedMs":0,"fuelUsed":0}})");
    EXPECT_EQ(peer.run(1, "export function run() { return {}; }", nullptr).failure, std::nullopt);  // still serving
    peer.close_input();
    EXPECT_EQ(peer.exit_code(), 0);
  }
  {
    Peer peer;
    ASSERT_TRUE(peer.ready());
    // The limits hold a time and a memory size but no instruction budget, so this is valid JSON
    // that doesn't decode as a Run. The input stays open, which leaves the failed decode as the
    // cause of the exit.
    peer.send_raw(R"({"type":"run","id":1,"source":"s","input":1,"files":false,"limits":{"ms":1,"memoryMb":8}})");
    EXPECT_EQ(peer.exit_code(), 0);
  }
  {
    // During a file request, a File for another run ends the runner with 4.
    Peer peer;
    ASSERT_TRUE(peer.ready());
    // Sent by hand because Peer::run() would answer the file request itself, with the right id.
    ASSERT_TRUE(peer.send(protocol::Run{7, "export function run(i) { return { t: files.read(i) }; }", Json{{"handle", "h"}},
                                        true, {2000, 32, 20'000'000'000ULL}}));
    auto m = peer.read();
    ASSERT_TRUE(m && std::holds_alternative<protocol::ReadFile>(*m));
    EXPECT_EQ(std::get<protocol::ReadFile>(*m), (protocol::ReadFile{7, "h"}));
    ASSERT_TRUE(peer.send(protocol::File{8, "x", std::nullopt}));
    EXPECT_EQ(peer.exit_code(), 4);
  }
}

// The walls from inside: the test build leaves one out, and the self-check refuses to run.
TEST(Runner, TheSelfCheckRefusesAMissingWall) {
  // Each pair ties the wall left out to the reason that the self-check gives. no-new-privs and
  // seccomp share one text, so the reason alone doesn't tell which of them is missing.
  const std::vector<std::pair<std::string, std::string>> walls = {
      {"descriptors", "started with descriptors beyond its two pipes"},
      {"limits", "not started with its limits (a memory cap, no core files, few descriptors)"},
      {"no-new-privs", "started without its process mitigations"},
      {"seccomp", "started without its process mitigations"},
      {"namespaces", "not started in its own namespaces"},
      {"landlock", "its files aren't walled off (Landlock)"},
  };
  for (const auto& [wall, reason] : walls) {
    // The variable is read just under the wall tests' build flag, so this needs the separate test
    // program; the normal one would ignore it and start with its walls up.
    Peer peer(TALVICK_SANDBOX_WALLTEST_PROGRAM, {"TALVICK_SANDBOX_SKIP_WALL=" + wall});
    // The refusal comes before Ready, so the first read must find the end of the output.
    EXPECT_FALSE(peer.read()) << wall;
    EXPECT_EQ(peer.exit_code(), 3) << wall;
    EXPECT_EQ(peer.error_text(), "talvick-runner: " + reason + "\n") << wall;
  }
  // The control: the same program with no wall left out must get as far as Ready, so the refusals
  // above are down to the missing wall and not to the test build.
  Peer all(TALVICK_SANDBOX_WALLTEST_PROGRAM);
  EXPECT_TRUE(all.ready());
}

// The walls from outside: what the kernel says of the running sandbox, and what it refuses.
TEST(Runner, TheWallsFromOutside) {
  Peer peer;
  // Ready is sent after the walls are up; reading /proc earlier could catch the process half
  // walled off.
  ASSERT_TRUE(peer.ready());
  std::ifstream status("/proc/" + std::to_string(peer.pid()) + "/status");
  std::stringstream text;
  text << status.rdbuf();
  EXPECT_NE(text.str().find("NoNewPrivs:\t1"), std::string::npos);
  // 2 is the kernel's filter mode; 0 would mean no seccomp and 1 the strict mode.
  EXPECT_NE(text.str().find("Seccomp:\t2"), std::string::npos);
  // stat follows the /proc link to the namespace itself, whose inode number identifies it: two
  // processes in one network namespace show the same number.
  const auto ns = [](const std::string& who) {
    struct stat st{};
    ::stat(("/proc/" + who + "/ns/net").c_str(), &st);
    return st.st_ino;
  };
  EXPECT_NE(ns(std::to_string(peer.pid())), ns("self"));

  Peer probe(TALVICK_SANDBOX_WALLTEST_PROGRAM, {"TALVICK_SANDBOX_PROBE=1"});
  // The probe exits before it would send Ready, so ready() isn't called here. Code 0 also shows
  // that a refused call returns an error and doesn't kill the process, which would give 128 plus a
  // signal.
  EXPECT_EQ(probe.exit_code(), 0);
  EXPECT_EQ(probe.error_text(),
            "open /etc/passwd: Operation not permitted\n"
            "socket inet: Operation not permitted\n"
            "socket unix: Operation not permitted\n"
            "fork: Operation not permitted\n"
            "execve /bin/true: Operation not permitted\n");
}

// Checks LogBook at the edges of its budget, without a child process. Filling it with one-byte
// lines makes the number of lines equal the bytes used, so used_before sets the room left exactly.
TEST(RunnerParts, LogBudget) {
  struct Case {
    std::string name;
    std::size_t used_before;  // filled with one-byte lines
    std::string line;
    std::string kept;  // the last line kept
    bool dropped;
  };
  // With 4094 bytes used there is room for 2: "abcdef" keeps "ab", while "aé" is 3 bytes and the
  // cut would fall inside é, so just "a" stays. The mark may go past the budget. The literal
  // "a\xff" "b" is split because \xffb would be read as one hex escape.
  const std::vector<Case> cases = {
      {"a line that fits", 0, "abc", "abc", false},
      {"an empty line costs one byte", 0, "", "", false},
      {"cut at the room left", 4094, "abcdef", "ab…", false},
      {"cut before a multi-byte character", 4094, "aé", "a…", false},
      {"full budget drops the line", 4096, "x", "", true},
      {"invalid UTF-8 replaced", 0, "a\xff" "b", "a\xEF\xBF\xBD" "b", false},
  };
  for (const auto& c : cases) {
    LogBook book;
    for (std::size_t i = 0; i < c.used_before; ++i) book.add("x");
    const std::size_t before = book.lines().size();
    book.add(c.line);
    if (c.dropped) {
      EXPECT_EQ(book.lines().size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(book.lines().size(), before + 1) << c.name;
    EXPECT_EQ(book.lines().back(), c.kept) << c.name;
  }
  // The cut line costs 2 bytes plus 3 for its mark, which takes the count to 4099, so "later" is
  // dropped. That leaves 4094 + 1 = 4095 lines.
  LogBook cut;
  for (int i = 0; i < 4094; ++i) cut.add("x");
  cut.add("abcdef");
  cut.add("later");
  EXPECT_EQ(cut.lines().size(), 4095u);
  LogBook long_line;
  // The line is first shortened to 4096 bytes, exactly the whole budget, so it is kept without a
  // mark. The figures rest on kLongestRead and kLogBudget being equal.
  long_line.add(std::string(10'000, 'a'));
  EXPECT_EQ(long_line.lines()[0].size(), 4096u);
  EXPECT_EQ(long_line.used(), 4096u);
}

TEST(RunnerParts, LimitsArithmetic) {
  // 100 ms is 10 ticks plus one. 1995 ms is 199.5 ticks, rounded up to 200 plus one, the same 201
  // as for 2000 ms.
  EXPECT_EQ(epoch_deadline_ticks(100), 11u);
  EXPECT_EQ(epoch_deadline_ticks(2000), 201u);
  EXPECT_EQ(epoch_deadline_ticks(1995), 201u);
  // 32 less 8 gives 24 MiB, and 10 gives exactly the floor of 2 MiB. 8 would give 0 and 1 would go
  // below zero, so these two check that the floor holds and that the unsigned subtraction doesn't
  // wrap to a huge limit.
  EXPECT_EQ(heap_limit_bytes(32), 24u * 1048576);
  EXPECT_EQ(heap_limit_bytes(10), 2u * 1048576);
  EXPECT_EQ(heap_limit_bytes(8), 2u * 1048576);
  EXPECT_EQ(heap_limit_bytes(1), 2u * 1048576);
  EXPECT_EQ(seconds_text(2000), "2");
  EXPECT_EQ(seconds_text(1500), "1.5");
  EXPECT_EQ(seconds_text(100), "0.1");
  EXPECT_EQ(seconds_text(1234), "1.234");
  // 327,681 is one byte over kAnswerLimit and prints as 320 KB, while the limit named is the
  // smaller kOutputLimit: 262,144 / 1024 = 256.
  EXPECT_EQ(output_limit_text(327'681), "Stopped: its output is 320 KB; the limit is 256 KB.");
  const Limits l{2000, 32, 1};
  // Script and Internal put the sandbox's words before the text; Output passes it on unchanged.
  EXPECT_EQ(runner_failure_text(FailureKind::Script, l, "x"), "The sandbox stopped it: x");
  EXPECT_EQ(runner_failure_text(FailureKind::Internal, l, "y"), "The sandbox stopped it: y");
  EXPECT_EQ(runner_failure_text(FailureKind::Output, l, "z"), "z");
  for (int i = 0; i < 1000; ++i) {
    const double r = host_random();
    ASSERT_TRUE(r >= 0.0 && r < 1.0);
  }
  // The cast loses nothing: present-day microseconds are below 2^53, up to which a double holds
  // whole numbers exactly, so a remainder would mean a fraction of a second got through.
  EXPECT_EQ(static_cast<long long>(host_now_us()) % 1'000'000, 0);
}

}  // namespace
}  // namespace talvick::runner::sandbox
