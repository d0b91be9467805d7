/*
 * Exercises the custom step from its catalog entry to finished runs, with JavaScript executed by
 * the real sandbox program named by TALVICK_SANDBOX_PROGRAM. The fixture plugs that program into
 * the engine's test host, and a run goes through custom_step_run. Settings, notes and limits are
 * tested as plain functions without the sandbox. Most expectations are whole messages or whole
 * output objects, so a change of wording in the step or in the sandbox host shows up here.
 */
#include "pipelines/nodes/custom/custom.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "pipelines/engine/host.h"
#include "runner/host/sandbox_host.h"

namespace talvick::pipelines::nodes::custom {
namespace {

namespace fs = std::filesystem;

// The real sandbox behind the engine's test host.
struct Fixture {
  engine::TestHost host;
  // host, run and hidden are members so that they live as long as the fixture, whatever the
  // context made from them refers to.
  registry::RunInfo run{"run-1", "wf-1", "Custom", "t1"};
  std::vector<std::string> hidden;
  Fixture() {
    auto sandbox = std::make_shared<runner::host::SandboxHost>(fs::path(TALVICK_SANDBOX_PROGRAM));
    host.on_sandbox_run = runner::host::sandbox_service(sandbox);
  }
  registry::StepContext context() { return {std::nullopt, host, "n1", 1000, run, hidden, 0, registry::DryRun::No}; }
  // Takes the settings by value so it can fill in a module that returns nothing. Cases that are
  // meant to fail before their code matters can then leave "source" out.
  registry::StepOutcome step(Json settings, const Json& input) {
    if (!settings.contains("source")) settings["source"] = "export function run(input) { return {}; }";
    return custom_step_run(context(), settings, input);
  }
};

std::string error_of(const registry::StepOutcome& outcome) {
  const auto* f = std::get_if<registry::StepFailed>(&outcome);
  return f ? f->error.message : "(no error)";
}
// A failed step turns into a string holding its error. Compared with an expected object it can't
// match, and the test output then shows why the step failed.
Json output_of(const registry::StepOutcome& outcome) {
  const auto* o = std::get_if<registry::StepOutput>(&outcome);
  return o ? o->value : Json("(failed: " + error_of(outcome) + ")");
}

TEST(CustomStep, CatalogEntry) {
  const auto types = custom_catalog();
  ASSERT_EQ(types.size(), 1u);
  const auto& t = types[0];
  EXPECT_EQ(t.type_id, "custom.script");
  EXPECT_EQ(t.name, "Custom step (sandboxed)");
  // Fixes the order of the settings, which follows the add_setting calls in script_type.
  EXPECT_EQ(t.config_schema["order"],
            Json::array({"name", "description", "inputs", "outputs", "readFiles", "timeLimit", "memoryMb", "source"}));
  EXPECT_EQ(t.config_schema["required"], Json::array({"source"}));
  EXPECT_EQ(t.default_config["inputs"], "text: text");
  // The size stands in for the full text: an edit that changes the length of kDefaultSource has to
  // update this number.
  EXPECT_EQ(t.default_config["source"].get<std::string>().size(), 232u);
  // The default module runs as it stands.
  Fixture f;
  // Runs the entry with its own defaults. The spaces stay in text because the input is passed on
  // unchanged, while result is 4 because the module trims before counting.
  EXPECT_EQ(output_of(custom_step_run(f.context(), t.default_config, Json{{"text", "  four "}})),
            (Json{{"text", "  four "}, {"result", 4}}));
}

TEST(CustomStep, ChecksAndNotes) {
  struct Case {
    Json settings;
    std::vector<std::string> problems;
  };
  // Sources that are just "run" satisfy the source check, which leaves the field lists as the one
  // thing under test. The case with "1a" and "float" shows that both lists are reported in one go.
  const std::vector<Case> cases = {
      {Json{{"source", " "}, {"outputs", "a"}}, {"Write the code (or let the local AI write it)"}},
      {Json{{"source", "export function go() {}"}, {"outputs", "a"}},
       {"The code must export a run function: export function run(input) { … }"}},
      {Json{{"source", "run"}, {"outputs", ""}}, {"List at least one field it adds"}},
      {Json{{"source", "run"}, {"inputs", "1a"}, {"outputs", "a: float"}},
       {"Fields it reads: “1a” isn't a field name (letters, digits and _; starting with a letter)",
        "Fields it adds: “float” isn't a type: use text, number, yes/no, list, object or any"}},
      {Json{{"source", "run"}, {"outputs", "a, a"}}, {"Fields it adds: “a” is listed twice"}},
  };
  for (const auto& c : cases) EXPECT_EQ(custom_step_check(c.settings), c.problems) << c.settings.dump();
  const Json settings{{"inputs", "text: text, n: number"}};
  // Only the absent field is named; text is there. With null, below, both are missing and are
  // listed in the order of the setting.
  EXPECT_EQ(custom_step_test_note(settings, Json{{"text", "x"}}),
            "In a run it stops here: the step before doesn't pass on {{n}}.");
  EXPECT_EQ(custom_step_test_note(settings, nullptr),
            "In a run it stops here: the step before doesn't pass on {{text}}, {{n}}.");
  // A plain value gives no note, and neither does an object that has all the fields.
  EXPECT_FALSE(custom_step_test_note(settings, Json("plain")));
  EXPECT_FALSE(custom_step_test_note(settings, Json{{"text", "x"}, {"n", 1}}));
}

// Separates two treatments: whole numbers outside the range are clamped, while values that aren't
// whole numbers leave the default in place.
TEST(CustomStep, Limits) {
  struct Case {
    Json settings;
    std::uint64_t ms;
    std::uint32_t mb;
  };
  // 0 and 11 seconds end at 100 and 10,000 ms, and 4 and 100 MB at 8 and 64. Both 1.5 and "3" are
  // ignored, which leaves 2,000 ms.
  const std::vector<Case> cases = {
      {Json::object(), 2000, 32},          {Json{{"timeLimit", 0}}, 100, 32}, {Json{{"timeLimit", 11}}, 10000, 32},
      {Json{{"timeLimit", 1.5}}, 2000, 32}, {Json{{"timeLimit", "3"}}, 2000, 32}, {Json{{"memoryMb", 4}}, 2000, 8},
      {Json{{"memoryMb", 100}}, 2000, 64},
  };
  for (const auto& c : cases) {
    const auto l = custom_limits(c.settings);
    EXPECT_EQ(l.ms, c.ms) << c.settings.dump();
    EXPECT_EQ(l.memory_mb, c.mb) << c.settings.dump();
    // Computed from the expected time, so it also shows that the fuel follows the clamped value
    // and not the raw setting.
    EXPECT_EQ(l.fuel, c.ms * 10'000'000) << c.settings.dump();
  }
}

// A table of complete runs. Each case fills in either the output or the error, and the sandbox's
// own messages are compared word for word.
TEST(CustomStep, RunsInTheSandbox) {
  Fixture f;
  struct Case {
    std::string name;
    Json settings;
    Json input;
    Json output;        // or
    std::string error;  // the step error
  };
  // Some cases need their numbers. The time limit is set as 1 second and reported as 1 s, though
  // the sandbox is handed milliseconds. The large text is 5 × 1,048,576 bytes, or 5,120 KB; the
  // rest of the message and the code bring it to 5,121, above the 4,096 allowed. Cutting an emoji
  // after one UTF-16 unit leaves half a surrogate pair, which comes back as U+FFFD.
  const std::vector<Case> cases = {
      {"uppercases a field",
       Json{{"inputs", "text: text"}, {"outputs", "upper: text"},
            {"source", "export function run(input) { return { upper: input.text.toUpperCase() }; }"}},
       Json{{"text", "hello"}, {"keep", 1}}, Json{{"text", "hello"}, {"keep", 1}, {"upper", "HELLO"}}, ""},
      {"plain input, extra dropped",
       Json{{"outputs", "result: number"}, {"source", "export function run() { return { result: 3, extra: 1 }; }"}},
       Json("words"), Json{{"input", "words"}, {"result", 3}}, ""},
      {"the log lines", Json{{"outputs", "r: any"}, {"source", "export function run() { log('a'); log('b'); return { r: 1 }; }"}},
       nullptr, Json{{"r", 1}, {"scriptLog", {"a", "b"}}}, ""},
      {"missing input", Json{{"inputs", "text: text, amount: number"}, {"outputs", "a"}}, Json{{"text", "x"}}, nullptr,
       "It reads {{amount}}, but the step before didn't pass it on."},
      {"wrong input kind", Json{{"inputs", "text: text, amount: number"}, {"outputs", "a"}},
       Json{{"text", "x"}, {"amount", "3"}}, nullptr, "It reads {{amount}} as number, but the step before passed something else."},
      {"not returned", Json{{"outputs", "result: number"}, {"source", "export function run() { return {}; }"}}, nullptr,
       nullptr, "run() didn't return {{result}}, which it's listed to add."},
      {"returned as another kind",
       Json{{"outputs", "result: number"}, {"source", "export function run() { return { result: 'x' }; }"}}, nullptr,
       nullptr, "run() returned {{result}}, but not as number as listed."},
      {"thrown after logging",
       Json{{"outputs", "a"}, {"source", "export function run() { log('one'); log('two'); throw new Error('no'); }"}},
       nullptr, nullptr, "The sandbox stopped it: Error: no (last log: two)"},
      {"time", Json{{"outputs", "a"}, {"timeLimit", 1}, {"source", "export function run() { for (;;) {} }"}}, nullptr,
       nullptr, "Stopped: it used its time limit (1 s)."},
      {"half of an emoji returned",
       Json{{"outputs", "s: text"}, {"source", "export function run() { return { s: '😀'.slice(0, 1) }; }"}}, nullptr,
       Json{{"s", "\uFFFD"}}, ""},
      {"an async run", Json{{"outputs", "n: number"}, {"source", "export async function run() { return { n: await 2 }; }"}},
       nullptr, Json{{"n", 2}}, ""},
      {"an array grown to the memory limit",
       Json{{"outputs", "a"}, {"memoryMb", 16}, {"source", "export function run() { const a = []; for (;;) a.push('x' + a.length); }"}},
       nullptr, nullptr, "Stopped: it used its memory limit (16 MB)."},
      {"words about memory are the script's own",
       Json{{"outputs", "a"}, {"source", "export function run() { log('x'); throw new Error('out of memory (not really)'); }"}},
       nullptr, nullptr, "The sandbox stopped it: Error: out of memory (not really) (last log: x)"},
      {"an input too large for the sandbox", Json{{"outputs", "a"}}, Json{{"text", std::string(5 * 1'048'576, 'a')}}, nullptr,
       "The step's input is 5121 KB with its code, as handed to the sandbox; custom steps take up to 4096 KB."},
  };
  for (const auto& c : cases) {
    const auto outcome = f.step(c.settings, c.input);
    // An empty error text marks a case that should succeed. The name is printed because the cases
    // share this one assertion.
    if (c.error.empty()) EXPECT_EQ(output_of(outcome), c.output) << c.name;
    else EXPECT_EQ(error_of(outcome), c.error) << c.name;
  }
}

// Points HOME at a temporary folder, so that "~/notes.txt" leads to a file the test made itself.
TEST(CustomStep, ReadsOnlyTheFileItIsHanded) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/talvick-custom-home-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  std::ofstream(home / "notes.txt") << "line one\nline two\n";
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, since the pointer from getenv may no longer hold the old value
  // afterwards.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  Fixture f;
  // The script returns the handle as a listed field. That is how the test gets to see it, because
  // the step's output is built from the input without handles.
  const Json settings{{"outputs", "lines: number, handle: text"},
                      {"readFiles", true},
                      {"source",
                       "export function run(input) { return { lines: files.read(input).trim().split('\\n').length,"
                       " handle: input.handle }; }"}};
  const Json out = output_of(f.step(settings, Json{{"path", "~/notes.txt"}}));
  // The file ends in a newline; the script trims it first, so splitting gives two lines and not
  // three.
  EXPECT_EQ(out["lines"], 2);
  const std::string handle = out["handle"];
  // Three characters of prefix and 16 hex digits make 19.
  EXPECT_TRUE(handle.starts_with("fh_") && handle.size() == 19) << handle;
  Json off = settings;
  off["readFiles"] = false;
  off["outputs"] = "lines: number";
  // With readFiles off the sandbox has no files object at all, so the script fails on the name
  // itself and never gets as far as the path.
  EXPECT_EQ(error_of(f.step(off, Json{{"path", "~/notes.txt"}})),
            "The sandbox stopped it: ReferenceError: files is not defined");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::custom
