/*
 * Checks the path from a target's JSON to a stored pipeline, one stage at a time: reading and
 * writing targets, the draft made from one, the two-step graph and the pipeline built from that
 * graph. Most tests walk a table of inputs and expected results, and use the text of a case as the
 * label of a failure. The tests share no state; each builds its own targets, catalog, workflows or
 * snapshot through the small helpers. The pipeline store is touched only to see its failures
 * reported, and the app lists are worked out from workflows and a snapshot written in the tests.
 */
#include "pipelines/service/machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pipelines/store/test_support.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using store::NodeKind;
using store::Workflow;
using ::testing::HasSubstr;

// Gives a null value after recording the failure when the text does not parse. EXPECT is used
// because ASSERT's bare return does not compile in a function that returns a value, so the calling
// test runs on.
Json parse(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Goes through the same `core::JsonRead` entry that other code uses, so the `read_json` overload
// for targets is what gets tested. The parsed value stays in a local so that it outlives the read.
core::Result<MachineTarget> read_target(std::string_view text) {
  Json value = parse(text);
  return core::JsonRead<MachineTarget>::read(core::JsonIn(value));
}

// Left-out arguments stay empty optionals, so `app_target("Slack")` equals what the reader gives
// for both an absent and a null amount or minutes.
MachineTarget app_target(std::string app, std::optional<double> amount = std::nullopt,
                         std::optional<std::uint32_t> minutes = std::nullopt) {
  MachineTarget t;
  t.kind = MachineKind::App;
  t.app = std::move(app);
  t.amount = amount;
  t.minutes = minutes;
  return t;
}

// Sets `app` and `what` whatever the kind is. Tests use this to give a target members its variant
// lacks, such as an app on Cpu, and see them ignored.
MachineTarget target_of(MachineKind kind, std::string app = {},
                        std::optional<std::string> what = std::nullopt) {
  MachineTarget t;
  t.kind = kind;
  t.app = std::move(app);
  t.what = std::move(what);
  return t;
}

// --- Reading and writing targets --------------------------------------------------------------

TEST(MachineTarget, ReadsEachVariantAndRefusesWhatItCannotRead) {
  struct Case {
    std::string_view text;
    // An expected target, compared with the defaulted `==` over every member. A member the variant
    // lacks must therefore be left at its default: "cpu" with an app reads as a target with an
    // empty app.
    std::optional<MachineTarget> read;  // none: refused
    // Only a part of the message is matched, so the reader may add more detail around it.
    std::string_view error = {};
  };
  // Reading checks types, not sensible ranges: an amount of -3 and minutes of 0 are accepted here
  // and replaced later by the draft. Minutes must fit 32 unsigned bits, so 4294967295 is read and
  // 4294967296 is an "invalid value", while 1.5 is an "invalid type". Null is accepted for amount,
  // minutes and `what`, but refused for `app`, which is required.
  const Case cases[] = {
      {R"({"kind":"cpu","app":"Slack"})", target_of(MachineKind::Cpu)},
      {R"({"kind":"memory"})", target_of(MachineKind::Memory)},
      {R"({"kind":"disk","what":"x","amount":3})", target_of(MachineKind::Disk)},
      {R"({"kind":"network"})", target_of(MachineKind::Network)},
      {R"({"kind":"app","app":"Slack"})", app_target("Slack")},
      {R"({"kind":"app","app":"Slack","amount":null,"minutes":null})", app_target("Slack")},
      {R"({"kind":"app","app":"Slack","amount":12.5,"minutes":4294967295})",
       app_target("Slack", 12.5, 4294967295u)},
      {R"({"kind":"app","app":"Slack","amount":-3,"minutes":0})", app_target("Slack", -3.0, 0u)},
      {R"({"app":"Zoom","kind":"appOpened","what":"country"})",
       target_of(MachineKind::AppOpened, "Zoom")},
      {R"({"kind":"appQuit","app":"Zoom","amount":1})", target_of(MachineKind::AppQuit, "Zoom")},
      {R"({"kind":"newPlace","app":"Zoom","what":"owner"})",
       target_of(MachineKind::NewPlace, "Zoom", "owner")},
      {R"({"kind":"newPlace","app":"Zoom","what":null})", target_of(MachineKind::NewPlace, "Zoom")},
      {R"({"kind":"appOpened"})", std::nullopt, "missing field `app`"},
      {R"({"kind":"newPlace","what":"country"})", std::nullopt, "missing field `app`"},
      {R"({"app":"Zoom"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"gpu"})", std::nullopt, "unknown variant `gpu`"},
      {R"({"kind":"Cpu"})", std::nullopt, "unknown variant `Cpu`"},
      {R"({"kind":5})", std::nullopt, "invalid type"},
      {R"({"kind":"app","app":5})", std::nullopt, "invalid type"},
      {R"({"kind":"app","app":null})", std::nullopt, "invalid type"},
      {R"({"kind":"app","app":"S","amount":"80"})", std::nullopt, "invalid type"},
      {R"({"kind":"app","app":"S","minutes":4294967296})", std::nullopt, "invalid value"},
      {R"({"kind":"app","app":"S","minutes":-1})", std::nullopt, "invalid value"},
      {R"({"kind":"app","app":"S","minutes":1.5})", std::nullopt, "invalid type"},
      {R"({"kind":"newPlace","app":"S","what":3})", std::nullopt, "invalid type"},
      {R"("cpu")", std::nullopt, "invalid type"},
      {R"(["app","Slack"])", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    auto got = read_target(c.text);
    if (c.read) {
      // ASSERT ends the test at the first wrong outcome, because the next line would otherwise
      // take a value out of a failed result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.read) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_THAT(got.error().message, HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(MachineTarget, WritesKindFirstAndLeavesOutWhatIsNotGiven) {
  // Carries a `what` and an amount that AppOpened does not have; both must be missing from the
  // written text.
  MachineTarget stray = target_of(MachineKind::AppOpened, "Zoom", "country");
  stray.amount = 3;
  MachineTarget cpu = target_of(MachineKind::Cpu, "ignored");
  // Amount is a double, so 80 is written as 80.0, while minutes stay a whole number.
  const std::pair<MachineTarget, std::string_view> cases[] = {
      {app_target("Slack", 80, 10u), R"({"kind":"app","app":"Slack","amount":80.0,"minutes":10})"},
      {app_target("Slack", 12.5), R"({"kind":"app","app":"Slack","amount":12.5})"},
      {app_target("Slack"), R"({"kind":"app","app":"Slack"})"},
      {stray, R"({"kind":"appOpened","app":"Zoom"})"},
      {target_of(MachineKind::AppQuit, "Zoom"), R"({"kind":"appQuit","app":"Zoom"})"},
      {target_of(MachineKind::NewPlace, "Zoom", "country"),
       R"({"kind":"newPlace","app":"Zoom","what":"country"})"},
      {target_of(MachineKind::NewPlace, "Zoom"), R"({"kind":"newPlace","app":"Zoom"})"},
      {cpu, R"({"kind":"cpu"})"},
      {target_of(MachineKind::Memory), R"({"kind":"memory"})"},
      {target_of(MachineKind::Disk), R"({"kind":"disk"})"},
      {target_of(MachineKind::Network), R"({"kind":"network"})"},
  };
  for (const auto& [target, text] : cases) {
    const auto written = machine_target_json(target);
    EXPECT_EQ(core::to_json_text(written), text);
    // What is written reads back as the variant it came from.
    auto back = core::JsonRead<MachineTarget>::read(core::JsonIn(Json(written)));
    // The texts are compared, not the targets. `stray` and `cpu` lose their extra members when
    // written, so the target read back differs from the one that went in, yet must write the same
    // text again.
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(core::to_json_text(machine_target_json(*back)), text);
  }
}

// --- Drafts -----------------------------------------------------------------------------------

TEST(MachineTriggerDraft, EveryKindsTexts) {
  struct Case {
    MachineTarget target;
    std::string_view type_id, config, name, title, message;
  };
  // The configs are compared as text, which also fixes the number form: an app's amount is a
  // double (50.0), the whole computer's CPU amount is the integer 80. Config keys appear in
  // alphabetical order, not in the order they were set. Memory is the one kind that fires "under"
  // its amount, after 2 minutes instead of 5. The Cpu case passes an app, and its config must
  // still hold an empty one.
  const Case cases[] = {
      {app_target("Slack"), "local.machine.use",
       R"({"amount":50.0,"app":"Slack","direction":"over","metric":"cpu","minutes":5})",
       "When Slack is busy", "Slack is busy", "{{value}}{{unit}} CPU for {{minutes}} minutes."},
      {target_of(MachineKind::AppOpened, "Zoom"), "local.app.opened",
       R"({"app":"Zoom","when":"opened"})", "When Zoom opens", "Zoom opened",
       "{{app}} opened: {{when}}."},
      {target_of(MachineKind::AppQuit, "Zoom"), "local.app.opened",
       R"({"app":"Zoom","when":"quit"})", "When Zoom quits", "Zoom quit",
       "{{app}} quit: {{when}}."},
      {target_of(MachineKind::NewPlace, "Zoom", "country"), "local.connections.new",
       R"({"app":"Zoom","what":"country"})", "When Zoom talks to a new country",
       "Zoom talks to a new country", "{{owner}} in {{countryName}} (new {{new}})."},
      {target_of(MachineKind::NewPlace, "Zoom", "owner"), "local.connections.new",
       R"({"app":"Zoom","what":"owner"})", "When Zoom talks to a new network owner",
       "Zoom talks to a new network owner", "{{owner}} in {{countryName}} (new {{new}})."},
      {target_of(MachineKind::NewPlace, "Zoom"), "local.connections.new",
       R"({"app":"Zoom","what":"either"})", "When Zoom talks to somewhere new",
       "Zoom talks to somewhere new", "{{owner}} in {{countryName}} (new {{new}})."},
      // Compared exactly: a capital C is not "country".
      {target_of(MachineKind::NewPlace, "Zoom", "Country"), "local.connections.new",
       R"({"app":"Zoom","what":"either"})", "When Zoom talks to somewhere new",
       "Zoom talks to somewhere new", "{{owner}} in {{countryName}} (new {{new}})."},
      {target_of(MachineKind::Cpu, "Slack"), "local.machine.use",
       R"({"amount":80,"app":"","direction":"over","metric":"cpu","minutes":5})",
       "When the CPU is busy", "The computer is busy",
       "{{value}}% CPU for {{minutes}} minutes. Busiest: {{top}}"},
      {target_of(MachineKind::Memory), "local.machine.use",
       R"({"amount":1.5,"app":"","direction":"under","metric":"memory_free","minutes":2})",
       "When memory runs low", "Memory is running low", "{{value}} GB free. Biggest: {{top}}"},
      {target_of(MachineKind::Disk), "local.machine.use",
       R"({"amount":100,"app":"","direction":"over","metric":"disk","minutes":5})",
       "When the disk is busy", "The disk is busy",
       "{{value}} MB/s for {{minutes}} minutes. Busiest: {{top}}"},
      {target_of(MachineKind::Network), "local.machine.use",
       R"({"amount":10,"app":"","direction":"over","metric":"network","minutes":5})",
       "When the network is busy", "The network is busy",
       "{{value}} MB/s for {{minutes}} minutes. Busiest: {{top}}"},
  };
  for (const auto& c : cases) {
    const auto d = machine_trigger_draft(c.target);
    EXPECT_EQ(d.type_id, c.type_id) << c.name;
    EXPECT_EQ(core::to_json_text(d.config), c.config) << c.name;
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.title, c.title) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
  }
}

TEST(MachineTriggerDraft, AppAmountAndMinutesOutsideTheirRangesFallBack) {
  struct Case {
    std::optional<double> amount;
    std::optional<std::uint32_t> minutes;
    double amount_used;
    std::uint32_t minutes_used;
  };
  // Both ends of each range count as inside: 1 to 100 for amount, 1 to 240 for minutes. A value
  // outside goes to the default and not to the nearest end, so 241 minutes become 5, not 240, and
  // an amount of 100.5 becomes 50.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 50, 5},
      {1, 240, 1, 240},
      {100, 1, 100, 1},
      {0, 0, 50, 5},
      {100.5, 241, 50, 5},
      {0.999, 4294967295u, 50, 5},
      {42.25, 17, 42.25, 17},
      {-1, 5, 50, 5},
  };
  for (const auto& c : cases) {
    // The padding around the name must be gone from both the config and the texts.
    const auto d = machine_trigger_draft(app_target("  Slack  ", c.amount, c.minutes));
    EXPECT_EQ(d.name, "When Slack is busy");
    EXPECT_EQ(d.config["app"], "Slack");
    // The stored number type is checked as well as the value, since a whole amount such as 42 kept
    // as an integer would be written without its ".0".
    EXPECT_TRUE(d.config["amount"].is_number_float());
    EXPECT_EQ(d.config["amount"].get<double>(), c.amount_used);
    EXPECT_TRUE(d.config["minutes"].is_number_unsigned());
    EXPECT_EQ(d.config["minutes"].get<std::uint32_t>(), c.minutes_used);
  }
}

TEST(MachineTriggerDraft, LongAppsAreClippedAndLongNamesCut) {
  // Multi-byte characters: the limits count characters, not bytes.
  std::string app;
  // Each of these letters takes two bytes in UTF-8, so 150 of them are 300 bytes and the 100 that
  // are kept are 200. A limit counted in bytes would keep only 50.
  for (int i = 0; i < 150; ++i) app += "\u00e9";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\u00e9";

  // Trimming has to come before clipping. In the other order the leading no-break space would use
  // one of the 100 places and leave 99 letters.
  const auto busy = machine_trigger_draft(app_target("\u00a0" + app + "\t"));
  EXPECT_EQ(busy.config["app"], hundred);
  // 5 + 100 + 8 characters make 113, under the limit of 120, so nothing is cut here.
  EXPECT_EQ(busy.name, "When " + hundred + " is busy");
  EXPECT_EQ(busy.title, hundred + " is busy");

  // The name is 5 + 100 + 29 characters long. The cut leaves 15 characters after the app, which is
  // exactly " talks to a new".
  const auto owner = machine_trigger_draft(target_of(MachineKind::NewPlace, app, "owner"));
  // 134 characters, of which the first 120 are kept.
  EXPECT_EQ(owner.name, "When " + hundred + " talks to a new");
  // Titles are not cut.
  EXPECT_EQ(owner.title, hundred + " talks to a new network owner");
  EXPECT_EQ(machine_trigger_draft(target_of(MachineKind::AppOpened, app)).config["app"], hundred);
}

TEST(MachineTriggerDraft, StepPickerAnswerHoldsTypeConfigAndName) {
  // The outer members keep the order they were added in, while those inside `config` are sorted.
  // The draft's title and message are not part of this answer.
  const auto answer = machine_trigger_json(machine_trigger_draft(target_of(MachineKind::Memory)));
  EXPECT_EQ(core::to_json_text(answer),
            R"({"typeId":"local.machine.use","config":{"amount":1.5,"app":"","direction":"under",)"
            R"("metric":"memory_free","minutes":2},"name":"When memory runs low"})");
}

// --- The two-step pipeline ------------------------------------------------------------------

registry::Registry notify_catalog() {
  // Holds just the two types that an AppQuit target needs. "extra" and "sound" are defaults no
  // draft sets, so finding them in a finished step shows that settings are laid over the defaults
  // and do not replace them whole.
  registry::Registry r;
  auto trigger =
      registry::new_node_type("local.app.opened", "App opened or quit", NodeKind::Trigger);
  trigger.default_config = Json{{"app", ""}, {"when", "opened"}, {"extra", 1}};
  auto note =
      registry::new_node_type("local.notify.desktop", "Desktop notification", NodeKind::Action);
  note.default_config = Json{{"title", "Talvick"}, {"body", "Your pipeline ran."}, {"sound", true}};
  r.types = {trigger, note};
  return r;
}

TEST(MachinePipeline, TwoLinkedStepsWithUniqueIdsSwitchedOff) {
  const auto catalog = notify_catalog();
  // The spaces around the name check that the graph uses the draft's trimmed app, in its name as
  // well as in the trigger's config.
  auto graph = machine_watch_step(catalog, target_of(MachineKind::AppQuit, " Zoom "));
  EXPECT_EQ(graph.name, "When Zoom quits");
  ASSERT_EQ(graph.nodes.size(), 2u);
  EXPECT_EQ(graph.nodes[0].id, "watch");
  EXPECT_EQ(graph.nodes[0].type_id, "local.app.opened");
  EXPECT_EQ(graph.nodes[0].kind, NodeKind::Trigger);
  EXPECT_EQ(graph.nodes[0].position, (store::Position{0, 0}));
  // The type's defaults stay where the draft sets nothing.
  EXPECT_EQ(graph.nodes[0].config, (Json{{"app", "Zoom"}, {"when", "quit"}, {"extra", 1}}));
  EXPECT_EQ(graph.nodes[1].id, "note");
  EXPECT_EQ(graph.nodes[1].kind, NodeKind::Action);
  EXPECT_EQ(graph.nodes[1].position, (store::Position{300, 0}));
  // Title and body come from the draft and replace the type's own texts; "sound" stays from the
  // defaults.
  EXPECT_EQ(graph.nodes[1].config,
            (Json{{"title", "Zoom quit"}, {"body", "{{app}} quit: {{when}}."}, {"sound", true}}));
  ASSERT_EQ(graph.edges.size(), 1u);
  // The members are the link's id, then the step and port it leaves, then the step and port it
  // enters.
  EXPECT_EQ(graph.edges[0], (store::Edge{"watch-note", "watch", "out", "note", "in"}));

  // The graph is passed by value, so this copy gets the new ids and `graph` keeps its plain ones
  // for the second draft below.
  const Workflow wf = draft_from_machine(graph, 1234);
  EXPECT_EQ(wf.id.size(), 32u);
  EXPECT_EQ(wf.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(wf.name, "When Zoom quits");
  EXPECT_FALSE(wf.enabled);
  EXPECT_EQ(wf.created_at, 1234u);
  EXPECT_EQ(wf.updated_at, 1234u);
  ASSERT_EQ(wf.nodes.size(), 2u);
  // Skips the 5 letters of "watch", leaving the dash and 8 characters, 9 in all. The suffix is
  // random, so it is taken from the first step and then looked for on the others.
  const std::string suffix = wf.nodes[0].id.substr(5);
  ASSERT_EQ(suffix.size(), 9u);
  EXPECT_EQ(suffix[0], '-');
  EXPECT_EQ(wf.nodes[0].id, "watch" + suffix);
  EXPECT_EQ(wf.nodes[1].id, "note" + suffix);
  // The link's ends must carry the same suffix as the steps. With a different one they would name
  // steps that do not exist in the pipeline.
  EXPECT_EQ(wf.edges[0],
            (store::Edge{"watch-note" + suffix, "watch" + suffix, "out", "note" + suffix, "in"}));
  // Another draft shares no id with the first.
  const Workflow again = draft_from_machine(graph, 1234);
  // Both drafts were given the same time, so the difference in ids cannot come from `now_ms`.
  EXPECT_NE(again.id, wf.id);
  EXPECT_NE(again.nodes[0].id, wf.nodes[0].id);
}

TEST(MachinePipeline, StoreFailuresStoreNothing) {
  engine::Pipelines p;
  // A store without a database still accepts the call; the failure has to come back as the
  // result's error, with the store's own reason in it.
  p.store = store::make_shared_store(store::PipelinesStore::unavailable(""));
  auto made = pipeline_from_machine({}, p, target_of(MachineKind::Memory));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Pipelines are unavailable: no database");
  // The store is still the unavailable one, yet the second call must report the poisoning, so that
  // state is noticed before the missing database.
  p.store->poison();
  made = pipeline_from_machine({}, p, target_of(MachineKind::Memory));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "pipelines store poisoned");
}

// --- Watched apps -------------------------------------------------------------------------------

store::Node step(std::string id, std::string type_id, Json config) {
  // Every step gets the Trigger kind, even a notification. Whether a step counts as watching an
  // app must then follow from its type id, not from its kind.
  auto n = store::testing::make_node(std::move(id), std::move(type_id), NodeKind::Trigger);
  n.config = std::move(config);
  return n;
}

Workflow pipeline(std::string id, bool enabled, std::vector<store::Node> nodes) {
  Workflow w;
  // `id` is copied, not moved, because the next line builds the name from it.
  w.id = id;
  w.name = "Pipeline " + id;
  w.enabled = enabled;
  w.nodes = std::move(nodes);
  return w;
}

TEST(WatchedApps, SwitchedOnAppWatchingStepsInOrder) {
  // In pipeline "a", step 1 loses its padding, including the wide U+3000 space. Step 2 names an
  // app but is left out because its metric is the computer's free memory. Step 4 has a blank app,
  // step 5 is not a watching type and step 6 has a number for an app. Pipeline "b" is switched
  // off.
  const std::vector<Workflow> workflows = {
      pipeline("a", true,
               {step("1", "local.cpu.high", {{"app", "  Google Chrome\u3000"}}),
                step("2", "local.machine.use", {{"metric", "memory_free"}, {"app", "chrome"}}),
                step("3", "local.machine.use", {{"metric", "disk"}, {"app", "Zoom"}}),
                step("4", "local.machine.use", {{"metric", "cpu"}, {"app", "   "}}),
                step("5", "local.notify.desktop", {{"app", "Mail"}}),
                step("6", "local.app.opened", {{"app", 7}}),
                step("7", "local.connections.new", {{"app", "SLACK"}})}),
      pipeline("b", false, {step("1", "local.cpu.high", {{"app", "Off"}})}),
      pipeline("c", true, {step("1", "local.app.opened", {{"app", "zoom"}})}),
  };
  // "zoom" is listed twice, once for each pipeline that watches it, so a caller can name both.
  EXPECT_EQ(watched_apps_of(workflows),
            (std::vector<WatchedApp>{{"google chrome", "a", "Pipeline a"},
                                     {"zoom", "a", "Pipeline a"},
                                     {"slack", "a", "Pipeline a"},
                                     {"zoom", "c", "Pipeline c"}}));
  EXPECT_TRUE(watched_apps_of({}).empty());
  EXPECT_EQ(core::to_json_text(watched_apps_json({{"zoom", "c", "Pipeline c"}})),
            R"([{"app":"zoom","pipelineId":"c","pipelineName":"Pipeline c"}])");
  EXPECT_EQ(core::to_json_text(watched_apps_json({})), "[]");
}

// --- Running apps -------------------------------------------------------------------------------

TEST(ProtectedSystemPath, OnlyTheSystemsOwnProgramPlaces) {
  // A place matches only from the root and as a whole folder name: "/usr/lib/systemdx/thing" and
  // "/home/zir/sbin/tool" are not protected. Letter case counts, and a relative "sbin/init" does
  // not match. A path that is not known counts as protected.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, true},
      {"", true},
      {"/usr/lib/systemd/systemd-journald", true},
      {"/usr/libexec/gnome-session-binary", true},
      {"/lib/systemd/systemd-udevd", true},
      {"/sbin/init", true},
      {"/usr/sbin/cron", true},
      {"/usr/bin/code", false},
      {"/usr/lib/firefox/firefox", false},
      {"/usr/lib/systemdx/thing", false},
      {"/home/zir/sbin/tool", false},
      {"/usr/SBIN/cron", false},
      {"/opt/Slack/slack", false},
      {"sbin/init", false},
  };
  for (const auto& [path, protected_place] : cases)
    EXPECT_EQ(is_protected_system_path(path), protected_place) << path.value_or("(none)");
}

TEST(RunningApps, KeepsOfferableAppsOnceInSnapshotOrder) {
  // "code" is dropped as a repeat of "Code", whose spelling wins by coming first. "Mixed" stays
  // because one of its two processes runs outside the protected places, while "NoPath" goes
  // because a null and an absent "exe" both count as protected. A name that is not text, and an
  // entry that is not an object, are passed over without failing the rest.
  const Json snapshot = parse(R"({"apps":[
    {"name":"Code","processes":[{"exe":"/usr/share/code/code"}]},
    {"name":"code","processes":[{"exe":"/usr/bin/code"}]},
    {"name":"journald","processes":[{"exe":"/usr/lib/systemd/systemd-journald"}]},
    {"name":"Mixed","processes":[{"exe":"/usr/sbin/helper"},{"exe":"/opt/mixed/mixed"}]},
    {"name":"NoPath","processes":[{"exe":null},{"name":"x"}]},
    {"name":"Listed nothing","processes":[]},
    {"name":"No list"},
    {"name":"Talvick","isSelf":true},
    {"name":"Xorg","critical":true},
    {"name":"   "},
    {"name":""},
    {"name":"  Slack  "},
    {"name":"SLACK"},
    {"name":5},
    "not an app"
  ]})");
  // Repeats are found by lower-casing without trimming, so "  Slack  " and "SLACK" count as two
  // names, and the first keeps its spaces.
  EXPECT_EQ(running_app_names(&snapshot),
            (std::vector<std::string>{"Code", "Mixed", "Listed nothing", "No list", "  Slack  ",
                                      "SLACK"}));
  EXPECT_TRUE(running_app_names(nullptr).empty());
  // A snapshot that lacks "apps" is treated like having no snapshot at all.
  const Json empty = parse(R"({"cpu":{}})");
  EXPECT_TRUE(running_app_names(&empty).empty());
}

}  // namespace
}  // namespace talvick::pipelines::service
