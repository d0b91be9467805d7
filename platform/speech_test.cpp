/*
 * Checks the espeak-ng engine from the outside. Several tests put a small shell script in the
 * program's place, which records its arguments, environment and standard input in a temporary
 * folder or prints a made-up listing. The child runs on its own, so a test waits for its end
 * before it compares what the script left behind. The listing parser and the rate formula are
 * tested as plain functions, one test runs the real espeak-ng where it is installed, and the last
 * covers the scripted engine of the fakes.
 */
#include "platform/speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/fake/private_desktop.h"
#include "platform/fake/speech.h"
#include "tests/support/temp_dir.h"

namespace talvick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::TempDir;

std::string read_all(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Waits for the process to end; its exit code.
int wait_for(SpeechProcess& p) {
  // 6000 polls 10 ms apart give a child about a minute. A child that hangs then yields -1, which
  // no exit code can equal, instead of holding up the whole test run.
  for (int i = 0; i < 6000; ++i) {
    auto r = p.try_wait();
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return -1;
    // The outer Result says whether the state could be told, the inner optional whether the
    // process has ended, hence the two dereferences.
    if (*r) return **r;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

fs::path write_program(const fs::path& dir, const std::string& body) {
  auto path = dir / "voice";
  // The unnamed stream closes at the end of this statement. The script must be complete and no
  // longer open for writing when it is started, or Linux refuses to run it as a busy file.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // A newly created file has no execute permission, and without it the engine couldn't start the
  // script.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(EspeakEngine, GivesTheTextOnStandardInputAndTheVoiceInItsArguments) {
  TempDir dir;
  auto d = dir.path().string();
  // printf repeats its format for each argument, so every argument gets a line of its own and a
  // voice name with a space stays visibly one argument. The cat ends when its standard input is
  // closed, so the script reaches its exit code 3 after the whole text has come in.
  auto program =
      write_program(dir.path(), "printf '%s\\n' \"$@\" > '" + d +
                                    "/args'\n"
                                    "printf '%s|%s\\n' \"$TALVICK_VOICE\" \"$TALVICK_RATE\" > '" +
                                    d +
                                    "/env'\n"
                                    "cat > '" +
                                    d +
                                    "/text'\n"
                                    "echo 'voice trouble' >&2\n"
                                    "exit 3\n");
  auto engine = make_espeak_engine({program, std::nullopt});
  auto p = engine->start_speaking({"Hello “there”\nsecond line", "English (America)", 3});
  ASSERT_TRUE(p) << p.error().message;
  // The three files are complete once the script has ended; reading them earlier could find them
  // missing or half written.
  EXPECT_EQ(wait_for(**p), 3);
  EXPECT_EQ((*p)->read_error_output(), "voice trouble\n");
  EXPECT_EQ((*p)->read_output(), "");  // not captured
  // Rate 3 is 175 × 3^(3/10) = 243.3 words per minute, passed as 243.
  EXPECT_EQ(read_all(dir.path() / "args"), "--stdin\n-b\n1\n-v\nEnglish (America)\n-s\n243\n");
  EXPECT_EQ(read_all(dir.path() / "env"), "English (America)|3\n");
  EXPECT_EQ(read_all(dir.path() / "text"), "Hello “there”\nsecond line");

  // The default voice names none; a file to write to is passed on.
  auto wav = dir.path() / "out.wav";
  // The same script overwrites its files. Rate -3 is 175 × 3^(-3/10) = 125.9, so 126 shows
  // rounding to the nearest number, not cutting off.
  auto q = make_espeak_engine({program, wav})->start_speaking({"x", "", -3});
  ASSERT_TRUE(q);
  wait_for(**q);
  EXPECT_EQ(read_all(dir.path() / "args"), "--stdin\n-b\n1\n-s\n126\n-w\n" + wav.string() + "\n");
  EXPECT_EQ(read_all(dir.path() / "env"), "|-3\n");
}

TEST(EspeakEngine, AMissingProgramDoesNotStart) {
  auto engine = make_espeak_engine({"/nonexistent/espeak-ng", std::nullopt});
  auto p = engine->start_speaking({"hi", "", 0});
  // The missing program shows up as a failed start, not as a child that ends with an error code.
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "No such file or directory");
  ASSERT_FALSE(engine->start_listing());
}

TEST(EspeakEngine, AHangingVoiceIsKilled) {
  TempDir dir;
  // With exec the sleep takes the shell's place, so the kill hits the sleeping process itself and
  // leaves no grandchild behind.
  auto engine = make_espeak_engine({write_program(dir.path(), "exec sleep 1000\n"), std::nullopt});
  auto p = engine->start_speaking({"hi", "", 0});
  ASSERT_TRUE(p);
  auto r = (*p)->try_wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  (*p)->kill();
  // 137 is 128 + 9, the number of SIGKILL. The code can still be asked for after kill has waited
  // for the process.
  EXPECT_EQ((*p)->try_wait().value(), std::optional<int>(137));
}

TEST(EspeakEngine, ListsFromItsOutput) {
  TempDir dir;
  auto engine = make_espeak_engine(
      {write_program(
           dir.path(),
           "cat <<'EOF'\n"
           "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
           " 5  af              --/M      Afrikaans          gmw/af\n"
           " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
           "EOF\n"),
       std::nullopt});
  auto p = engine->start_listing();
  ASSERT_TRUE(p);
  // Output is read to its end before the wait: a child that writes more than a pipe holds would
  // block and not exit until someone reads.
  auto out = (*p)->read_output();
  EXPECT_EQ(wait_for(**p), 0);
  EXPECT_EQ(engine->read_voice_listing(out),
            (std::vector<SpeechVoice>{{"Afrikaans", "af"}, {"English (America)", "en-us"}}));
}

TEST(EspeakVoices, ReadsTheColumnsOfTheListing) {
  // The first name is wider than its column, so the columns have to be split at white space, not
  // at fixed positions. The blank line and the two-word line have fewer than five columns and drop
  // out; the last line has exactly five and stays.
  EXPECT_EQ(
      read_espeak_voices(
          "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
          " 5  cmn             --/M      Chinese_(Mandarin,_latin_as_English) sit/cmn              "
          "(zh-cmn 5)(zh 5)\r\n"
          "\n"
          "garbage line\n"
          " 5  x-ex            --/F      Example            ex/x\n"),
      (std::vector<SpeechVoice>{{"Chinese (Mandarin, latin as English)", "cmn"},
                                {"Example", "x-ex"}}));
  EXPECT_TRUE(read_espeak_voices("").empty());
}

TEST(EspeakVoices, RatesBecomeWordsPerMinute) {
  EXPECT_EQ(espeak_words_per_minute(0), 175);
  EXPECT_EQ(espeak_words_per_minute(3), 243);
  EXPECT_EQ(espeak_words_per_minute(-3), 126);
  EXPECT_EQ(espeak_words_per_minute(10), 525);
  // Rates beyond the range count as its nearest end: 99 is taken as 10, which gives 175 × 3 = 525.
  EXPECT_EQ(espeak_words_per_minute(99), 525);
  EXPECT_EQ(espeak_words_per_minute(-10), 58);
}

// The real espeak-ng, writing to a file instead of the sound device.
TEST(EspeakEngine, RealEspeakWritesAWavFile) {
  if (!fake::on_path("espeak-ng"))
    GTEST_SKIP() << "espeak-ng is needed (scripts/setup installs it)";
  TempDir dir;
  auto wav = dir.path() / "out.wav";
  auto engine = make_espeak_engine({"espeak-ng", wav});
  auto listing = engine->start_listing();
  ASSERT_TRUE(listing);
  auto voices = engine->read_voice_listing((*listing)->read_output());
  EXPECT_EQ(wait_for(**listing), 0);
  EXPECT_NE(std::find(voices.begin(), voices.end(), SpeechVoice{"English (America)", "en-us"}),
            voices.end());

  auto p = engine->start_speaking({"Talvick reads this aloud.", "English (America)", 0});
  ASSERT_TRUE(p);
  EXPECT_EQ(wait_for(**p), 0);
  auto bytes = read_all(wav);
  // A plain WAV header takes 44 bytes, so a longer file holds sound as well.
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");

  // An unknown voice doesn't stop the start; it shows in the exit code and on standard error.
  auto bad = engine->start_speaking({"x", "no such voice", 0});
  ASSERT_TRUE(bad);
  EXPECT_NE(wait_for(**bad), 0);
  EXPECT_NE((*bad)->read_error_output().find("voice"), std::string::npos);
}

TEST(ScriptedSpeechEngine, PlaysItsScript) {
  fake::ScriptedSpeechEngine engine;
  // One poll before the exit: the first try_wait finds it running, the second gets the code 2.
  engine.script_speaking({.exit_code = 2, .error_output = "bad", .polls_before_exit = 1});
  auto p = engine.start_speaking({"t", "v", 1});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->try_wait().value(), std::nullopt);
  EXPECT_EQ((*p)->try_wait().value(), std::optional<int>(2));
  EXPECT_EQ((*p)->read_error_output(), "bad");
  // The fake's listing has a name, a tab and a language on each line. Spaces around them are
  // trimmed, and lines without a name or without a tab are dropped.
  engine.script_listing({.output = " A voice\ten \n\tno name\nno tab\nB\tfr\n"});
  auto l = engine.start_listing();
  ASSERT_TRUE(l);
  EXPECT_EQ(engine.read_voice_listing((*l)->read_output()),
            (std::vector<SpeechVoice>{{"A voice", "en"}, {"B", "fr"}}));
  EXPECT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.listings(), 1);
}

}  // namespace
}  // namespace talvick::platform
