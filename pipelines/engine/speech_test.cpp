/*
 * Checks how text becomes speech: the text is tidied and cut, the voice name is trimmed and looked
 * up in the engine's listing, and a speaking process is then started and followed to its end. Most
 * tests run a SpeechService over a scripted engine, which plays back a chosen outcome and records
 * each request, so they can check both the returned message and what the engine was asked to do.
 * The last test drives the real espeak-ng program instead.
 */
#include "pipelines/engine/speech.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "core/random.h"
#include "platform/fake/speech.h"

namespace talvick::pipelines::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fake::ScriptedProcess;

// Runs of white space, including U+2003 and U+00A0, shrink to one space, and lines left empty
// disappear. A lone carriage return counts as white space within a line, so "one\rtwo" stays one
// line, while the one before a newline is trimmed away with the line's end.
TEST(SpeechText, LinesAreTidiedAndEmptyOnesDropped) {
  EXPECT_EQ(speech_text(" \tfirst \t word\r\n\n\nlast     words  "), "first word\nlast words");
  EXPECT_EQ(speech_text(""), "");
  EXPECT_EQ(speech_text(" \t\r\n \n\u3000"), "");
  EXPECT_EQ(speech_text("a\u2003b\u00a0c"), "a b c");
  EXPECT_EQ(speech_text("one\rtwo"), "one two");
  EXPECT_EQ(tidy_line("  many   spaces\there "), "many spaces here");
}

// The limit is 2000 characters. In the first text those are 1990 a's, the space and 9 b's, so
// cutting at the space loses little and no word is split. A space at 800 is too early to cut at,
// because more than half of the allowed text would go.
TEST(SpeechText, LongTextsAreCutAtAWordWhenOneIsFarEnoughIn) {
  // The last space of the first 2000 characters at offset 1990.
  std::string text = std::string(1990, 'a') + " " + std::string(600, 'b');
  EXPECT_EQ(speech_text(text), std::string(1990, 'a'));
  // No white space at all: exactly 2000 characters.
  EXPECT_EQ(speech_text(std::string(2500, 'x')), std::string(2000, 'x'));
  // The only white space at byte 800: 2000 characters.
  text = std::string(800, 'a') + " " + std::string(1700, 'b');
  // 800 + 1 + 1199 = 2000, so the second word is split.
  EXPECT_EQ(speech_text(text), std::string(800, 'a') + " " + std::string(1199, 'b'));
  // Exactly 2000 characters stay whole.
  text = std::string(1000, 'a') + " " + std::string(999, 'b');
  EXPECT_EQ(speech_text(text), text);
  // Characters count, not bytes; the cut keeps whole characters.
  std::string wide;
  // Each of these characters takes two bytes in UTF-8: 2100 of them are 4200 bytes, and the 2000
  // that are kept are 4000.
  for (int i = 0; i < 2100; ++i) wide += "\u00e9";
  auto cut = speech_text(wide);
  EXPECT_EQ(cut.size(), 4000u);
}

// A service over a scripted engine that lists two voices, one per line as name, tab, language. The
// test keeps its own share of the engine so that it can change the script and read the requests
// after the service has been built.
struct Voices {
  // Must stay declared before the service, whose initializer reads it: members are initialized in
  // declaration order.
  std::shared_ptr<platform::fake::ScriptedSpeechEngine> engine =
      std::make_shared<platform::fake::ScriptedSpeechEngine>();
  SpeechService speech{SpeechSettings{engine, 500ms, 500ms, 1ms}};
  Voices() { engine->script_listing({.output = "English (America)\ten-us\nDeutsch\tde\n"}); }
};

TEST(SpeakText, SaysThePreparedTextWithTheTrimmedVoice) {
  Voices v;
  ASSERT_TRUE(speak(v.speech, "Hello\n\n  world ", "  English (America) ", "faster"));
  auto requests = v.engine->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].text, "Hello\nworld");
  EXPECT_EQ(requests[0].voice, "English (America)");
  EXPECT_EQ(requests[0].rate, 3);
  // Naming a voice costs one listing, which the lookup needs before speaking.
  EXPECT_EQ(v.engine->listings(), 1);

  // The default voice is never looked up.
  ASSERT_TRUE(speak(v.speech, "x", "", "slower"));
  EXPECT_EQ(v.engine->listings(), 1);
  EXPECT_EQ(v.engine->requests()[1].rate, -3);
  EXPECT_EQ(v.engine->requests()[1].voice, "");
  // Speed words are matched exactly, case included; anything unknown falls back to the normal rate
  // of 0 and is not refused.
  for (auto [speed, rate] : {std::pair{"normal", 0}, {"Slower", 0}, {"FASTER", 0}, {"", 0}}) {
    ASSERT_TRUE(speak(v.speech, "x", "", speed));
    EXPECT_EQ(v.engine->requests().back().rate, rate) << speed;
  }
}

TEST(SpeakText, RefusalsBeforeAnythingIsStarted) {
  Voices v;
  struct Case {
    std::string text;
    std::string voice;
    std::string error;
  };
  // The text is judged after tidying, so white space alone counts as nothing to say. Control
  // characters are refused anywhere inside a name: tab, DEL (0x7f) and U+0085. Lookup is
  // case-sensitive, and the message quotes the trimmed name. In "\x7flish" the escape ends at the
  // l, which is not a hex digit; a following letter from a to f would be swallowed into it.
  const Case cases[] = {
      {"", "", "there's nothing to say"},
      {" \t\r\n\n ", "English (America)", "there's nothing to say"},
      {"hi", std::string(201, 'v'), "that voice name isn't valid"},
      {"hi", "Eng\tlish", "that voice name isn't valid"},
      {"hi", "Eng\u0085lish", "that voice name isn't valid"},
      {"hi", "Eng\x7flish", "that voice name isn't valid"},
      {"hi", "english (america)",
       "the voice \u201cenglish (america)\u201d isn't installed on this computer: choose another "
       "in Talk's settings"},
      {"hi", " Klingon ",
       "the voice \u201cKlingon\u201d isn't installed on this computer: choose another in Talk's "
       "settings"},
  };
  for (const auto& c : cases) {
    auto r = speak_text(v.speech, c.text, c.voice, SpeechSpeed::Normal);
    ASSERT_FALSE(r) << c.voice;
    EXPECT_EQ(r.error().message, c.error) << c.voice;
  }
  // Counts speaking requests only; the cases with a well-formed but unknown name still need a
  // listing.
  EXPECT_TRUE(v.engine->requests().empty());
  // Exactly 200 bytes passes the length check (and then is not installed).
  auto r = speak_text(v.speech, "hi", std::string(200, 'v'), SpeechSpeed::Normal);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("isn't installed"), std::string::npos);
}

// Each block scripts the next outcome: the process doesn't start, can't be waited for, outlives
// its time limit, or exits with an error. The caller gets a distinct message for each.
TEST(SpeakText, FailuresOfTheSpeakingProcess) {
  Voices v;
  v.engine->script_speaking({.start_failure = "No such file or directory"});
  auto r = speak_text(v.speech, "hi", "", SpeechSpeed::Normal);
  EXPECT_EQ(r.error().message, "couldn't start the voice: No such file or directory");

  v.engine->script_speaking({.wait_failure = "No child processes"});
  r = speak_text(v.speech, "hi", "", SpeechSpeed::Normal);
  EXPECT_EQ(r.error().message, "couldn't follow the voice: No child processes");

  v.engine->script_speaking({.runs_until_killed = true});
  r = speak_text(v.speech, "hi", "", SpeechSpeed::Normal);
  EXPECT_EQ(r.error().message, "speaking took too long and was stopped");
  // The count covers the whole test so far, so the two earlier failures killed nothing.
  EXPECT_EQ(v.engine->kills(), 1);

  v.engine->script_speaking({.exit_code = 1, .error_output = "  Error: no audio\n"});
  // Only one capture of standard error can be active at a time, so each must be collected before
  // the next begins.
  testing::internal::CaptureStderr();
  r = speak_text(v.speech, "hi", "", SpeechSpeed::Normal);
  // The process's own words go to standard error, trimmed; the caller gets the general message
  // below.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pipelines: speech failed: Error: no audio\n");
  EXPECT_EQ(r.error().message, "the system couldn't speak the text");
  testing::internal::CaptureStderr();
  // The voice is in the listing, so it passes the lookup and fails only when speaking, which
  // selects the message that names it.
  r = speak_text(v.speech, "hi", "Deutsch", SpeechSpeed::Normal);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error().message,
            "the voice \u201cDeutsch\u201d couldn't speak (is it still installed?)");
  // Standard error that is not UTF-8 is left out of the line.
  v.engine->script_speaking({.exit_code = 1, .error_output = "bad \xff"});
  testing::internal::CaptureStderr();
  (void)speak_text(v.speech, "hi", "", SpeechSpeed::Normal);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pipelines: speech failed: \n");
}

TEST(SpeakText, OneTextAtATime) {
  Voices v;
  // Keeps each process alive for a while, so that calls which did not wait for each other would
  // overlap and be counted.
  v.engine->script_speaking({.polls_before_exit = 30});
  std::vector<std::future<core::Status>> talks;
  // The explicit async policy matters: a deferred call would run inside get(), one after another,
  // and the test would pass without any concurrency.
  for (int i = 0; i < 3; ++i)
    talks.push_back(std::async(
        std::launch::async, [&] { return speak_text(v.speech, "hi", "", SpeechSpeed::Normal); }));
  for (auto& t : talks) EXPECT_TRUE(t.get());
  EXPECT_EQ(v.engine->most_speaking_at_once(), 1);
  // All three were spoken: a call that finds the service busy waits its turn and is not refused.
  EXPECT_EQ(v.engine->requests().size(), 3u);
}

TEST(ListVoices, TheEnginesVoicesOrWhyThereAreNone) {
  Voices v;
  auto voices = list_voices(v.speech);
  ASSERT_TRUE(voices);
  EXPECT_EQ(*voices, (std::vector<platform::SpeechVoice>{{"English (America)", "en-us"},
                                                         {"Deutsch", "de"}}));
  // The j delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(core::to_json_text(voices_listing(v.speech).value()),
            R"j({"supported":true,"voices":[{"name":"English (America)","language":"en-us"},)j"
            R"j({"name":"Deutsch","language":"de"}]})j");

  // The byte 0xc3 opens a two-byte UTF-8 sequence that the space doesn't complete. Such a name
  // gives an empty list, not an error.
  v.engine->script_listing({.output = "caf\xc3 voice\tfr\n"});
  EXPECT_TRUE(list_voices(v.speech).value().empty());
  EXPECT_EQ(core::to_json_text(voices_listing(v.speech).value()),
            R"({"supported":true,"voices":[]})");

  v.engine->script_listing({.start_failure = "Permission denied"});
  EXPECT_EQ(list_voices(v.speech).error().message, "couldn't list the voices: Permission denied");
  // Naming a voice fails with the listing's message.
  EXPECT_EQ(speak_text(v.speech, "hi", "Deutsch", SpeechSpeed::Normal).error().message,
            "couldn't list the voices: Permission denied");

  testing::internal::CaptureStderr();
  v.engine->script_listing({.exit_code = 2});
  EXPECT_EQ(list_voices(v.speech).error().message, "couldn't list the voices");
  // A listing that never ends is reported just like one that exits with an error.
  v.engine->script_listing({.runs_until_killed = true});
  EXPECT_EQ(list_voices(v.speech).error().message, "couldn't list the voices");
  (void)testing::internal::GetCapturedStderr();
}

// A parenthesised ending is dropped from the spoken sentence, and a blank name gets the general
// sentence. The request still carries the full name, since the lookup matches it exactly.
TEST(VoicePreview, SaysWhoIsSpeaking) {
  EXPECT_EQ(voice_preview_text(""), "This is how Talvick will sound.");
  EXPECT_EQ(voice_preview_text("  "), "This is how Talvick will sound.");
  EXPECT_EQ(voice_preview_text("English (America)"), "This is English.");
  EXPECT_EQ(voice_preview_text(" Deutsch "), "This is Deutsch.");
  EXPECT_EQ(voice_preview_text("Microsoft Zira Desktop (English)"),
            "This is Microsoft Zira Desktop.");
  Voices v;
  ASSERT_TRUE(voice_preview(v.speech, "English (America)", "faster"));
  EXPECT_EQ(v.engine->requests()[0].text, "This is English.");
  EXPECT_EQ(v.engine->requests()[0].voice, "English (America)");
  EXPECT_EQ(v.engine->requests()[0].rate, 3);
}

// The real espeak-ng, speaking into a WAV file instead of the sound device.
TEST(SpeakText, EspeakSaysItIntoAFile) {
  if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "espeak-ng is needed (scripts/setup installs it)";
  // The random suffix keeps runs that share the temporary folder apart.
  auto dir = fs::temp_directory_path() / ("talvick-espeak-" + core::random_hex(8));
  fs::create_directories(dir);
  auto wav = dir / "out.wav";
  SpeechService speech(SpeechSettings{platform::make_espeak_engine({"espeak-ng", wav})});
  auto voices = list_voices(speech);
  ASSERT_TRUE(voices) << voices.error().message;
  EXPECT_FALSE(voices->empty());
  // The name has to match an entry in the installed program's own listing, or the call is refused
  // before speaking.
  ASSERT_TRUE(speak(speech, "Talvick finished the daily report.\nThree files changed.",
                    "English (Great Britain)", "slower"));
  std::ifstream f(wav, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A WAV header alone is a few dozen bytes, so this size shows that sound was written too.
  EXPECT_GT(bytes.size(), 1000u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  ASSERT_TRUE(voice_preview(speech, "", "normal"));
  // With an error code, a failed clean-up doesn't throw and so can't fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace talvick::pipelines::engine
