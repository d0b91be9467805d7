/*
 * Tests how the sandbox host starts, keeps, replaces and ends its sandbox process, what it lets a
 * script read, and which error each failure gives. Failures of the process itself are mostly
 * played by shell scripts that send prepared frames; the tests of real scripts start the program
 * named by TALVICK_SANDBOX_PROGRAM. Those that compare kept_pid() between runs do so to tell a
 * reused process from a new one, so their runs must follow each other within the host's idle time.
 * Files and scripts live in a TempDir that goes when the test ends.
 */
#include "runner/host/sandbox_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

namespace talvick::runner::host {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Owns a fresh directory for one test; whatever a case leaves in it is removed with it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/talvick-sandbox-host-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // before the path is handed back. An existing file of that name is replaced.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// A stand-in runner: a shell script that writes the given frames and then waits.
fs::path fake_runner(const TempDir& dir, const std::string& name, const std::vector<std::string>& bodies,
                     const std::string& then = "exec /bin/sleep 30") {
  // Each byte becomes a three-digit octal escape, because a frame holds NUL bytes and may hold
  // quotes, which a quoted shell string can't carry. The 33-byte ready message starts as
  // \041\000\000\000\173: its length, then the brace.
  std::string script = "#!/bin/sh\nprintf '";
  for (const auto& body : bodies) {
    const std::string frame = *protocol::frame_bytes(body);
    for (unsigned char c : frame) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      script += esc;
    }
  }
  // The default `exec` puts sleep in the shell's place under the same pid, so killing that pid
  // ends the sleeper too.
  script += "'\n" + then + "\n";
  const fs::path path = dir.write(name, script);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

const std::string kReady = R"({"type":"ready","sandboxed":true})";

// Fuel follows the time limit at 10,000,000 per millisecond: the default 2000 ms gives
// 20,000,000,000. Memory is 32 MB throughout.
SandboxRequest request(std::string source, Json input = Json::object(), std::uint64_t ms = 2000) {
  SandboxRequest r;
  r.source = std::move(source);
  r.input = std::move(input);
  r.limits = {ms, 32, ms * 10'000'000};
  return r;
}

// Covers three stages: the program can't be found or started, it sends no ready frame that says it
// is sandboxed, or it goes wrong after a proper one. The text tells the stages apart; the error
// kind is the same.
TEST(SandboxHost, FailuresOfTheSandboxItself) {
  TempDir dir;
  // The first time is the grace added to a run's own limit: a 100 ms run that hangs is given up
  // after 100 + 300 = 400 ms at the earliest.
  HostTimes quick{std::chrono::milliseconds(300), std::chrono::milliseconds(2000), std::chrono::milliseconds(60000)};
  struct Case {
    std::string name;
    std::optional<fs::path> program;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no program", std::nullopt, "Talvick's sandbox (talvick-sandbox) is missing from this installation."},
      {"not startable", dir.path() / "nothing-here", "Couldn't start the sandbox: No such file or directory"},
      {"refuses (exits at once)", fake_runner(dir, "refuses", {}, "exit 3"),
       "The sandbox couldn't start (it refuses to run without its OS protection)."},
      {"ready but not sandboxed", fake_runner(dir, "unsandboxed", {R"({"type":"ready","sandboxed":false})"}),
       "The sandbox couldn't start (it refuses to run without its OS protection)."},
      {"another first frame", fake_runner(dir, "other", {R"({"type":"readFile","id":1,"handle":"h"})"}),
       "The sandbox couldn't start (it refuses to run without its OS protection)."},
      {"hangs (the watchdog ends it)", fake_runner(dir, "hangs", {kReady}),
       "The sandbox stopped unexpectedly (Talvick is fine; the next run starts a new one)."},
      {"a done for another run", fake_runner(dir, "wrong-id", {kReady, R"({"type":"done","id":99,"result":{"logs":[],"elapsedMs":0,"fuelUsed":0}})"}),
       "The sandbox stopped unexpectedly (Talvick is fine; the next run starts a new one)."},
      {"a frame it can't read", fake_runner(dir, "garbage", {kReady, "not json"}),
       "The sandbox stopped unexpectedly (Talvick is fine; the next run starts a new one)."},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<SandboxHost>(c.program, quick);
    const auto started = std::chrono::steady_clock::now();
    auto result = host->run_sandbox(request("export function run() { return {}; }", Json::object(), 100));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.text) << c.name;
    EXPECT_EQ(result.error().kind, core::ErrorKind::Unavailable) << c.name;
    const auto took = std::chrono::steady_clock::now() - started;
    // The hanging script sleeps for 30 s, so ending below 3 s shows that the host didn't wait for
    // it.
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
    if (c.name.starts_with("hangs")) {
      EXPECT_GE(took, std::chrono::milliseconds(400)) << "limit and grace";
    }
    EXPECT_FALSE(host->kept_pid()) << c.name;
  }
}

TEST(SandboxHost, KeepsReplacesAndEndsTheRealSandbox) {
  // The idle time of 600 ms must stay above the 100 ms pause between two runs below and under the
  // 1200 ms wait at the end.
  auto host = std::make_shared<SandboxHost>(fs::path(TALVICK_SANDBOX_PROGRAM),
                                            HostTimes{std::chrono::milliseconds(5000), std::chrono::milliseconds(10000),
                                                      std::chrono::milliseconds(600)});
  auto first = host->run_sandbox(request("export function run(i) { return { t: i.text.toUpperCase() }; }", Json{{"text", "abc"}}));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->output, (Json{{"t", "ABC"}}));
  const auto pid = host->kept_pid();
  ASSERT_TRUE(pid);
  // Two callers at once: the second waits for the first, then reuses the same sandbox.
  auto a = std::async(std::launch::async, [&] { return host->run_sandbox(request("export function run() { let n = 0; for (let i = 0; i < 1e5; i++) n += i; return { n }; }")); });
  auto b = std::async(std::launch::async, [&] { return host->run_sandbox(request("export function run() { return { b: 1 }; }")); });
  // Either call may get the sandbox first; both must succeed, and the pid must still be the one
  // from before.
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(host->kept_pid(), pid);
  // Ended from outside between runs: the next run starts a new one.
  ::kill(*pid, SIGKILL);
  // Gives the killed process time to be gone, so the next run meets a dead sandbox and not one
  // that is still dying.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto after = host->run_sandbox(request("export function run() { return { again: true }; }"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->output, (Json{{"again", true}}));
  ASSERT_TRUE(host->kept_pid());
  EXPECT_NE(host->kept_pid(), pid);
  // Unused for its idle time, it is ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(host->kept_pid());
}

TEST(SandboxHost, FileRequests) {
  TempDir dir;
  const fs::path text = dir.write("notes.txt", "hello file");
  // This file and the next sit on either side of the limit: 1,048,576 bytes are read, one more is
  // refused. The refusal says 1024 KB because the odd byte is lost in whole KB.
  const fs::path exact = dir.write("exact.txt", std::string(1'048'576, 'a'));
  const fs::path over = dir.write("over.txt", std::string(1'048'577, 'a'));
  const fs::path binary = dir.write("bin.dat", std::string("\xff\xfe\x00", 3));
  fs::create_directory(dir.path() / "folder");
  // fh_gone is handed out but its file was never written, while fh_unknown isn't in the map at
  // all, so only the first error can name a path.
  const std::map<std::string, std::string> handles = {
      {"fh_text", text}, {"fh_exact", exact}, {"fh_over", over}, {"fh_bin", binary},
      {"fh_folder", dir.path() / "folder"}, {"fh_gone", dir.path() / "gone.txt"}};
  struct Case {
    std::string handle;
    std::string answer;  // the text, or "!" and the error
  };
  const std::vector<Case> cases = {
      {"fh_text", "hello file"},
      {"fh_unknown", "!That isn't a file from the step before."},
      {"fh_gone", "!" + (dir.path() / "gone.txt").string() + " isn't there."},
      {"fh_folder", "!" + (dir.path() / "folder").string() + " isn't a file."},
      {"fh_over", "!" + over.string() + " is 1024 KB; custom steps read files up to 1 MB."},
      {"fh_bin", "!" + binary.string() + " isn't a text file."},
  };
  for (const auto& c : cases) {
    auto got = serve_file(handles, c.handle);
    EXPECT_EQ(got ? *got : "!" + got.error(), c.answer) << c.handle;
  }
  EXPECT_EQ(serve_file(handles, "fh_exact").value().size(), 1'048'576u);
  EXPECT_EQ(serve_file({}, "fh_text").error(), "That isn't a file from the step before.");

  // Through the real sandbox: the script reads the one file it was handed, nothing else.
  auto host = std::make_shared<SandboxHost>(fs::path(TALVICK_SANDBOX_PROGRAM));
  // fh_etc isn't among the handles passed with the run, so that read throws inside the script;
  // catching it lets one run show both the refusal and the read that works.
  SandboxRequest r = request("export function run(i) { let other; try { files.read({ handle: 'fh_etc' }); } catch (e) { other = String(e); }"
                             " return { text: files.read(i), other }; }",
                             Json{{"handle", "fh_text"}});
  r.files = true;
  r.file_handles = {{"fh_text", text.string()}};
  auto result = host->run_sandbox(r);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->output, (Json{{"text", "hello file"}, {"other", "Error: That isn't a file from the step before."}}));
}

// What the frame limit can't carry is refused with its size, before it is sent; the sandbox
// stays. Control characters count as the six bytes each is written as.
TEST(SandboxHost, RunsAndFilesTooLargeForAFrame) {
  TempDir dir;
  const fs::path escapes = dir.write("escapes.txt", std::string(1'048'576, '\x01'));
  const fs::path fits = dir.write("fits.txt", std::string(600'000, '\x01'));
  auto host = std::make_shared<SandboxHost>(fs::path(TALVICK_SANDBOX_PROGRAM));
  ASSERT_TRUE(host->run_sandbox(request("export function run() { return {}; }")));
  const auto pid = host->kept_pid();
  ASSERT_TRUE(pid);

  struct Case {
    std::string name;
    Json input;
    std::string text;
  };
  // Sizes are those of the whole message, rounded up to KB. 5 MiB is 5120 KB, and the code and
  // other members make it 5121; 1,048,576 control characters take 6 x 1,048,576 = 6,291,456 bytes,
  // which is 6144 KB, and so 6145.
  const std::vector<Case> too_large = {
      {"an input of 5 MiB", Json{{"text", std::string(5 * 1'048'576, 'a')}},
       "The step's input is 5121 KB with its code, as handed to the sandbox; custom steps take up to 4096 KB."},
      {"an input of 1 MiB of control characters", Json{{"text", std::string(1'048'576, '\x01')}},
       "The step's input is 6145 KB with its code, as handed to the sandbox; custom steps take up to 4096 KB."},
  };
  for (const auto& c : too_large) {
    auto refused = host->run_sandbox(request("export function run() { return {}; }", c.input));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.text) << c.name;
    EXPECT_EQ(refused.error().kind, core::ErrorKind::Unavailable) << c.name;  // the sandbox couldn't run it at all
    EXPECT_EQ(host->kept_pid(), pid) << c.name;
  }

  // The file is within the 1 MB read limit and fails on its written size. The script gets this as
  // an exception it can catch, so the run itself succeeds.
  SandboxRequest r = request("export function run(i) { try { return { n: files.read(i).length }; } catch (e) { return { e: String(e) }; } }",
                             Json{{"handle", "fh_escapes"}});
  r.files = true;
  r.file_handles = {{"fh_escapes", escapes.string()}, {"fh_fits", fits.string()}};
  auto result = host->run_sandbox(r);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->output,
            (Json{{"e", "Error: " + escapes.string() +
                            " is 6145 KB as handed to the sandbox (its control characters written out); custom steps read up to 4096 KB."}}));
  // 600,000 control characters are written as 3,600,000 bytes, under the 4,194,304 of a frame; the
  // script still sees 600,000 characters.
  r.input = Json{{"handle", "fh_fits"}};
  result = host->run_sandbox(r);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->output, (Json{{"n", 600'000}}));
  EXPECT_EQ(host->kept_pid(), pid);
}

TEST(SandboxHost, TheEnginePort) {
  auto service = sandbox_service(std::make_shared<SandboxHost>(fs::path(TALVICK_SANDBOX_PROGRAM)));
  pipelines::engine::SandboxRun run;
  run.code = "export function run(i) { log('first'); log('second'); throw new Error('bad ' + i.n); }";
  run.input = Json{{"n", 2}};
  run.settings = Json{{"readFiles", false}, {"timeLimit", 2000}, {"memoryMb", 32}};
  auto failed = service(run);
  ASSERT_FALSE(failed);
  // The message carries the latest log and not the first. A script that throws is an Other error,
  // while a sandbox that can't run gives Unavailable.
  EXPECT_EQ(failed.error().message, "The sandbox stopped it: Error: bad 2 (last log: second)");
  EXPECT_EQ(failed.error().kind, core::ErrorKind::Other);
  run.code = "export function run(i) { log('x'); return { m: i.n + 1 }; }";
  auto ok = service(run);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->output, (Json{{"m", 3}}));
  EXPECT_EQ(ok->logs, (std::vector<std::string>{"x"}));
  // The setting is in milliseconds and the message in seconds: 100 becomes 0.1 s. The loop never
  // ends by itself, so this text comes from the limit.
  run.settings["timeLimit"] = 100;
  run.code = "export function run() { for (;;) {} }";
  EXPECT_EQ(service(run).error().message, "Stopped: it used its time limit (0.1 s).");
}

// The name talvick-sandbox wins over talvick-runner, but only with something in it. The files are
// written without execute permission, so the search goes by presence and size.
TEST(SandboxHost, FindsTheProgramBesideItself) {
  TempDir dir;
  EXPECT_FALSE(find_sandbox_program(dir.path()));
  dir.write("talvick-runner", "x");
  EXPECT_EQ(find_sandbox_program(dir.path()), dir.path() / "talvick-runner");
  dir.write("talvick-sandbox", "");
  EXPECT_EQ(find_sandbox_program(dir.path()), dir.path() / "talvick-runner");  // empty: not it
  dir.write("talvick-sandbox", "y");
  EXPECT_EQ(find_sandbox_program(dir.path()), dir.path() / "talvick-sandbox");
}

}  // namespace
}  // namespace talvick::runner::host
