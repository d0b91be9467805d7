// settings.json as start-up reads it and every change writes it, and the settings inside the Ai
// state: copy-out, save-then-swap, the offline flag, and writers that overlap.
#include "ai/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "core/files.h"
#include "core/paths.h"

namespace talvick::ai {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte, so the raw string starts at the brace and ends right after the closing
// one, without a line break.
constexpr std::string_view kDefaultText = R"({
  "ollamaUrl": null,
  "model": null,
  "alwaysAllowWeb": false,
  "cloudProvider": null,
  "cloudModels": {},
  "cloudKeepIdentifiers": false,
  "ollamaAutostart": null,
  "chatgptHostId": null,
  "googleProject": null,
  "reverseDns": false,
  "ollamaKeepAliveMinutes": null,
  "ollamaOffline": false,
  "ollamaPausedPipelines": []
})";

// Each known setting differs from its default here, so one that is lost in writing or reading
// shows up in a comparison. other_members stays null.
AiSettings filled() {
  AiSettings s;
  s.ollama_url = "http://127.0.0.1:11434";
  s.model = "qwen2.5:7b";
  s.always_allow_web = true;
  s.cloud_provider = CloudProvider::Gemini;
  // Listed against the provider order on purpose: the expected text has anthropic first.
  s.cloud_models = {{CloudProvider::OpenRouter, "meta/llama"}, {CloudProvider::Anthropic, "claude"}};
  s.cloud_keep_identifiers = true;
  s.ollama_autostart = false;
  s.chatgpt_host_id = "3f2a9c";
  // Covers both kinds of special character: the accented letter is written as it is, the quotes
  // are escaped.
  s.google_project = "café \"prod\"";
  s.reverse_dns = true;
  s.ollama_keep_alive_minutes = 10;
  s.ollama_offline = true;
  // Not in alphabetical order, so that a sorted list would be noticed.
  s.ollama_paused_pipelines = {"p-2", "p-1"};
  return s;
}

constexpr std::string_view kFilledText = R"({
  "ollamaUrl": "http://127.0.0.1:11434",
  "model": "qwen2.5:7b",
  "alwaysAllowWeb": true,
  "cloudProvider": "gemini",
  "cloudModels": {
    "anthropic": "claude",
    "openrouter": "meta/llama"
  },
  "cloudKeepIdentifiers": true,
  "ollamaAutostart": false,
  "chatgptHostId": "3f2a9c",
  "googleProject": "café \"prod\"",
  "reverseDns": true,
  "ollamaKeepAliveMinutes": 10,
  "ollamaOffline": true,
  "ollamaPausedPipelines": [
    "p-2",
    "p-1"
  ]
})";

// Gives each test a folder of its own. The config/app.talvick part of the path isn't created up
// front, so a save into it also proves that missing parents are made.
class AiSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (core::temp_dir() / "talvick-ai-settings-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, hence the writable buffer; root_ is taken
    // from it only afterwards.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
    file_ = root_ / "config" / "app.talvick" / "settings.json";
  }
  void TearDown() override {
    std::error_code ec;
    // The error-code overload keeps a failed clean-up from throwing out of the test.
    fs::remove_all(root_, ec);
  }

  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // Binary mode keeps the bytes as given, which matters for the invalid UTF-8 case.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const fs::path& p) {
    auto text = core::read_file(p);
    // The marker makes a failed read show up as a plain text mismatch in the calling test.
    return text ? *text : std::string("<unreadable>");
  }
  // The state as start-up makes it from the file.
  std::shared_ptr<Ai> start_from(std::string_view text) {
    write(file_, text);
    // Goes through load_ai_settings, so invalid text gives a default record, and nothing here sets
    // settings_file_unreadable.
    return std::make_shared<Ai>(load_ai_settings(file_), file_);
  }

  fs::path root_;
  fs::path file_;
};

// ---------------------------------------------------------------------------------------------
// The text written

TEST_F(AiSettingsFile, WritesAllThirteenKeysInOrderWithNullsAndNoFinalLineBreak) {
  EXPECT_EQ(ai_settings_text(AiSettings{}), kDefaultText);
  EXPECT_EQ(ai_settings_text(filled()), kFilledText);

  // The folder doesn't exist at this point; the save has to create both levels.
  ASSERT_TRUE(save_ai_settings(file_, filled()));
  EXPECT_EQ(read(file_), kFilledText);
  // The written text reads back as the same record.
  auto back = parse_ai_settings(read(file_));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, filled());
}

TEST_F(AiSettingsFile, CloudModelsAreWrittenInProviderOrder) {
  auto ai = start_from(
      R"({"cloudModels": {"openrouter": "or-m", "gemini": "g-m", "openai": "o-m", "anthropic": "a-m"}})");
  // The change concerns another setting, but each save rewrites the whole file, which is what puts
  // the models in order.
  ASSERT_TRUE(update_ai_settings(*ai, [](AiSettings& s) { s.reverse_dns = true; }));
  EXPECT_NE(read(file_).find(R"("cloudModels": {
    "anthropic": "a-m",
    "openai": "o-m",
    "gemini": "g-m",
    "openrouter": "or-m"
  },)"),
            std::string::npos)
      << read(file_);
}

// ---------------------------------------------------------------------------------------------
// The text read

TEST_F(AiSettingsFile, ATextThatIsNotAValidRecordGivesTheDefaultsAsAWhole) {
  // Each text also sets a valid key, which must not survive either.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"not JSON", R"({"model": "m", )"},
      {"not an object", R"("model")"},
      {"unknown provider", R"({"model": "m", "cloudProvider": "azure"})"},
      {"provider not a text", R"({"model": "m", "cloudProvider": 1})"},
      {"provider in another case", R"({"model": "m", "cloudProvider": "OpenAI"})"},
      {"cloudModels key not a provider", R"({"model": "m", "cloudModels": {"mistral": "x"}})"},
      {"cloudModels value not a text", R"({"model": "m", "cloudModels": {"openai": 4}})"},
      {"cloudModels not an object", R"({"model": "m", "cloudModels": ["openai"]})"},
      {"keep-alive negative", R"({"model": "m", "ollamaKeepAliveMinutes": -1})"},
      {"keep-alive beyond 32 bits", R"({"model": "m", "ollamaKeepAliveMinutes": 4294967296})"},
      {"keep-alive with a fraction", R"({"model": "m", "ollamaKeepAliveMinutes": 2.5})"},
      {"switch as text", R"({"model": "m", "ollamaOffline": "yes"})"},
      {"paused ids not texts", R"({"model": "m", "ollamaPausedPipelines": [1]})"},
      {"key given twice", R"({"model": "m", "model": "n"})"},
      {"not UTF-8", "{\"model\": \"m\xff\"}"},
  };
  // The keep-alive cases sit at the edges of an unsigned 32-bit number: 4294967296 is 2 to the
  // power of 32, one more than fits, while -1 and 2.5 aren't unsigned whole numbers. Each must
  // fail instead of being wrapped or rounded.
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    write(file_, text);
    EXPECT_FALSE(parse_ai_settings(text));
    // Comparing the whole record shows that the "m" decoded next to the bad value doesn't get
    // through.
    EXPECT_EQ(load_ai_settings(file_), AiSettings{});
  }
}

TEST_F(AiSettingsFile, NoPathAMissingFileOrAnUnreadableOneGiveTheDefaults) {
  EXPECT_EQ(load_ai_settings(std::nullopt), AiSettings{});
  // SetUp only chose this path, so neither the file nor its folder exists yet.
  EXPECT_EQ(load_ai_settings(file_), AiSettings{});
  fs::create_directories(file_);  // a folder where the file should be
  EXPECT_EQ(load_ai_settings(file_), AiSettings{});
}

TEST_F(AiSettingsFile, MissingAndNullKeysTakeTheirDefaults) {
  const std::vector<std::string> keys = {
      "ollamaUrl",         "model",          "alwaysAllowWeb", "cloudProvider", "cloudModels",
      "cloudKeepIdentifiers", "ollamaAutostart", "chatgptHostId", "googleProject", "reverseDns",
      "ollamaKeepAliveMinutes", "ollamaOffline", "ollamaPausedPipelines"};
  std::string all_null = "{";
  // The text has one character, the opening brace, only before the first key; from then on a comma
  // goes in front. The result starts {"ollamaUrl": null, "model": null.
  for (const auto& k : keys) all_null += (all_null.size() > 1 ? ", \"" : "\"") + k + "\": null";
  all_null += "}";
  for (std::string_view text : {std::string_view("{}"), std::string_view(all_null)}) {
    SCOPED_TRACE(text);
    auto s = parse_ai_settings(text);
    ASSERT_TRUE(s) << s.error().message;
    // The comparison includes other_members, so it also proves that a known key with a null value
    // isn't collected as an unknown one.
    EXPECT_EQ(*s, AiSettings{});
  }
  // One key given, the rest missing.
  auto s = parse_ai_settings(R"({"cloudProvider": "openrouter", "ollamaAutostart": true})");
  ASSERT_TRUE(s) << s.error().message;
  AiSettings expected;
  expected.cloud_provider = CloudProvider::OpenRouter;
  expected.ollama_autostart = true;
  EXPECT_EQ(*s, expected);
}

// ---------------------------------------------------------------------------------------------
// Changes: save, then swap

TEST_F(AiSettingsFile, AfterAnInvalidFileTheNextChangeWritesACompleteValidFile) {
  // The text breaks off after a colon. As settings_file_unreadable isn't set here, the save
  // replaces the file directly, which is why a single entry is expected in the folder at the end.
  auto ai = start_from("{\"model\": \"m\", \"ollamaUrl\": ");
  EXPECT_EQ(ai_settings_snapshot(*ai), AiSettings{});

  ASSERT_TRUE(update_ai_settings(*ai, [](AiSettings& s) { s.model = "llama3.2"; }));
  AiSettings expected;
  expected.model = "llama3.2";
  EXPECT_EQ(ai_settings_snapshot(*ai), expected);
  // The whole text is compared: a change to one setting must still write all the keys.
  EXPECT_EQ(read(file_), ai_settings_text(expected));
  auto back = parse_ai_settings(read(file_));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, expected);
  // Nothing else is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator{}),
            1);
}

// Members of another version are no settings of this one, but a save keeps them, in their order
// after the known keys.
TEST_F(AiSettingsFile, AnUnknownKeyIsKeptThroughASave) {
  // The unknown keys are mixed with known ones, one of them nested, to show that they are picked
  // out and keep their values and their order among themselves.
  auto ai = start_from(
      R"({"model": "m", "themeColour": {"deep": [1, 2]}, "reverseDns": true, "zoom": 1.5})");
  AiSettings s = ai_settings_snapshot(*ai);
  EXPECT_EQ(s.model, "m");
  EXPECT_TRUE(s.reverse_dns);

  ASSERT_TRUE(update_ai_settings(*ai, [](AiSettings& next) { next.model = "phi4"; }));
  const std::string text = read(file_);
  // ollamaPausedPipelines is the last known key, so this ending pins down where the kept members
  // go: themeColour first, then zoom, as in the file read.
  EXPECT_TRUE(text.ends_with(R"(  "ollamaPausedPipelines": [],
  "themeColour": {
    "deep": [
      1,
      2
    ]
  },
  "zoom": 1.5
})")) << text;
  auto back = parse_ai_settings(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->model, "phi4");
  // Both sides should hold the same members: the state carried them through the copy and the swap,
  // the file through the text.
  EXPECT_EQ(back->other_members, ai_settings_snapshot(*ai).other_members);
}

// A file start-up couldn't read is said on standard error and set aside with its bytes by the
// first save; the save never writes defaults over it.
TEST_F(AiSettingsFile, AnUnreadableFileIsSaidAndSetAsideBeforeTheFirstSave) {
  // Well-formed JSON that fails only on the provider name; keepMe stands for content that would be
  // lost if defaults were written over it.
  const std::string broken = R"({"model": "m", "cloudProvider": "azure", "keepMe": 1})";
  write(file_, broken);
  LoadedAiSettings loaded = read_ai_settings_file(file_);
  EXPECT_EQ(loaded.settings, AiSettings{});
  ASSERT_TRUE(loaded.message);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // line is the decoder's own error text.
  EXPECT_EQ(loaded.message->rfind("can't read settings.json, using the defaults: ", 0), 0u)
      << *loaded.message;
  // A missing file counts as a first start, so there is nothing to report.
  EXPECT_FALSE(read_ai_settings_file(root_ / "absent.json").message);

  Ai ai(loaded.settings, file_);
  // The constructor doesn't learn that the read failed; this flag is what tells the first save to
  // move the file aside.
  ai.settings_file_unreadable = true;
  ASSERT_TRUE(update_ai_settings(ai, [](AiSettings& s) { s.reverse_dns = true; }));
  std::vector<fs::path> aside;
  // Only the prefix is compared, because the current time is passed in when the file is set aside
  // and the rest of the name can't be known here.
  for (const auto& e : fs::directory_iterator(file_.parent_path()))
    if (e.path().filename().string().starts_with("settings.json.unreadable-"))
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  // The file was kept as it was, not decoded and written again.
  EXPECT_EQ(read(aside[0]), broken);
  EXPECT_TRUE(load_ai_settings(file_).reverse_dns);
  // Once only: the next save replaces the new file.
  ASSERT_TRUE(update_ai_settings(ai, [](AiSettings& s) { s.model = "x"; }));
  // Two entries are the new settings.json and the one set-aside copy. A third would mean that the
  // flag wasn't cleared by the first save.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator{}),
            2);
}

TEST_F(AiSettingsFile, AKeepAliveWithoutMeaningIsKeptAndWrittenBack) {
  auto ai = start_from(R"({"ollamaKeepAliveMinutes": 7})");
  EXPECT_EQ(ai_settings_snapshot(*ai).ollama_keep_alive_minutes, 7u);

  // Changes a different setting, so the 7 has to survive the copy, the save and the swap on its
  // own.
  ASSERT_TRUE(update_ai_settings(*ai, [](AiSettings& s) { s.model = "phi4"; }));
  EXPECT_EQ(ai_settings_snapshot(*ai).ollama_keep_alive_minutes, 7u);
  // The comma belongs to the search text: without it a value such as 70 would match as well.
  EXPECT_NE(read(file_).find("\"ollamaKeepAliveMinutes\": 7,"), std::string::npos) << read(file_);
}

TEST_F(AiSettingsFile, AFailedSaveLeavesTheSettingsAndTheOfflineFlagAsTheyWere) {
  // The flag is shared by the whole process, so an earlier test may have left it on.
  set_local_ai_offline(false);
  AiSettings before;
  before.model = "before";
  // Differs from before in the model and has offline on, so a swap or a flag change that ran ahead
  // of the failed save would be seen below.
  AiSettings next = filled();  // offline on

  struct Case {
    std::string_view what;
    std::optional<fs::path> file;
    std::string text;
  };
  // A plain file can't hold entries, so creating a folder at or below this path fails without any
  // need for special permissions.
  write(root_ / "blocker", "a file where a folder should be");
  const std::vector<Case> cases = {
      {"the folder is a file", root_ / "blocker" / "settings.json", core::errno_text(ENOTDIR)},
      {"a parent is a file", root_ / "blocker" / "app.talvick" / "settings.json",
       core::errno_text(ENOTDIR)},
      {"no configuration folder", std::nullopt, "no config directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ai ai(before, c.file);
    auto applied = apply_ai_settings(ai, next);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, c.text);
    // The second way in must fail alike: the callback edits only a copy, and that copy is dropped
    // when the save fails.
    auto updated = update_ai_settings(ai, [](AiSettings& s) { s.ollama_offline = true; });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, c.text);
    // Checked after both calls, so neither may have changed the record in memory.
    EXPECT_EQ(ai_settings_snapshot(ai), before);
    EXPECT_FALSE(local_ai_offline());
  }
  EXPECT_EQ(read(root_ / "blocker"), "a file where a folder should be");
  // A default state has no file to save to.
  Ai bare;
  auto applied = apply_ai_settings(bare, next);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "no config directory");
}

TEST_F(AiSettingsFile, TheOfflineFlagFollowsEveryAppliedRecord) {
  Ai ai(AiSettings{}, file_);
  set_local_ai_offline(false);
  // Contains a repeated value and switches in both directions, so the flag is tested when it stays
  // the same as well as when it changes.
  for (bool offline : {true, true, false, true, false}) {
    AiSettings s = ai_settings_snapshot(ai);
    s.ollama_offline = offline;
    ASSERT_TRUE(apply_ai_settings(ai, s));
    EXPECT_EQ(local_ai_offline(), offline);
    EXPECT_EQ(ai_settings_snapshot(ai).ollama_offline, offline);
    // Memory, flag and file must agree after each round; this reads the file afresh.
    EXPECT_EQ(load_ai_settings(file_).ollama_offline, offline);
  }
}

TEST_F(AiSettingsFile, APoisonedLockGivesDefaultCopiesAndSkipsTheSwapButStillSaves) {
  set_local_ai_offline(false);
  Ai ai(filled(), file_);
  ai.settings.poison();
  // The state was built from filled(), so getting defaults shows that the record behind a poisoned
  // lock isn't handed out.
  EXPECT_EQ(ai_settings_snapshot(ai), AiSettings{});

  AiSettings next;
  next.model = "saved anyway";
  next.ollama_offline = true;
  // Success here reports the save; the skipped swap isn't an error.
  ASSERT_TRUE(apply_ai_settings(ai, next));
  EXPECT_EQ(read(file_), ai_settings_text(next));
  EXPECT_TRUE(local_ai_offline());
  // Still the defaults: the lock stays poisoned after the save, so the new record can be seen only
  // in the file.
  EXPECT_EQ(ai_settings_snapshot(ai), AiSettings{});
  // Puts the shared flag back for tests that run later in the same process.
  set_local_ai_offline(false);
}

TEST_F(AiSettingsFile, OverlappingChangesAreAllKept) {
  Ai ai(AiSettings{}, file_);
  constexpr int kWriters = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run; ai is captured by
    // reference and outlives them, as they are joined below.
    writers.emplace_back([&ai, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each call appends one entry to whatever the record holds at that moment. If copy and
        // swap weren't under one lock, two threads could start from the same list and one entry
        // would vanish.
        auto done = update_ai_settings(ai, [&](AiSettings& s) {
          s.ollama_paused_pipelines.push_back("w" + std::to_string(w) + "-" + std::to_string(i));
        });
        EXPECT_TRUE(done) << done.error().message;
      }
    });
  }
  // All writers must be done before the snapshot, or the count below could be taken too early.
  for (auto& t : writers) t.join();

  AiSettings now = ai_settings_snapshot(ai);
  // 8 writers with 5 changes each make 40 entries. Only the number is checked, since the order
  // depends on how the threads interleave.
  EXPECT_EQ(now.ollama_paused_pipelines.size(), std::size_t{kWriters * kEach});
  // The file holds the last record swapped in.
  EXPECT_EQ(load_ai_settings(file_), now);
}

// ---------------------------------------------------------------------------------------------
// Where the file lives

TEST(AiSettingsPath, FollowsTheConfigurationFolder) {
  const std::vector<const char*> names = {"APPDATA", "XDG_CONFIG_HOME", "HOME"};
  // The environment belongs to the whole process, so the old values are kept and put back at the
  // end; none stands for a variable that wasn't set.
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // Copied into a string, because the pointer from getenv may no longer hold after setenv.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::optional<fs::path> expected;
  };
  // The cases walk down the order of preference: APPDATA wins over XDG_CONFIG_HOME, which wins
  // over .config under HOME, and with none of them there is no path. The third row shows that an
  // empty variable counts like an unset one.
  const std::vector<Case> cases = {
      {"/w/roaming", "/x/config", "/home/u", fs::path("/w/roaming/app.talvick/settings.json")},
      {nullptr, "/x/config", "/home/u", fs::path("/x/config/app.talvick/settings.json")},
      {"", "", "/home/u", fs::path("/home/u/.config/app.talvick/settings.json")},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Must stay in the same order as names, since the loop pairs them by index.
    const char* values[] = {c.appdata, c.xdg, c.home};
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A null pointer unsets the variable, while an empty string sets it to empty; the cases need
      // both.
      if (values[i])
        ::setenv(names[i], values[i], 1);
      else
        ::unsetenv(names[i]);
    }
    EXPECT_EQ(ai_settings_path(), c.expected);
    if (c.expected) {
      EXPECT_EQ(core::app_config_dir(), c.expected->parent_path());
    }
  }
  // A variable that was unset before is unset again, not left empty, so later tests see the
  // environment they would have had.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (saved[i])
      ::setenv(names[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace talvick::ai
