/*
 * Prepares text for speaking, runs the speech engine's child processes and turns their outcome
 * into a sentence for the user. Speaking and previewing both go through speak_text, which tidies
 * the text, checks the voice against a fresh listing and only then takes the lock and starts the
 * speaking process. Listing and speaking share one wait loop with a time limit. Listing happens
 * outside the lock, so it doesn't wait for a text that is being spoken.
 */
#include "pipelines/engine/speech.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <exception>
#include <future>
#include <thread>

#include "core/diag.h"
#include "core/text.h"
#include "core/unicode.h"

namespace talvick::pipelines::engine {

namespace {

using core::decode_utf8;
using core::trim_white_space;

bool is_white(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

// Counts code points, not bytes: "é" is two bytes in UTF-8 but counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8(s, i).second;
  return n;
}

// Follows a started process to its end: polls every `poll`, ends it after `limit`.
core::Status wait_speech_process(platform::SpeechProcess& child, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds poll, std::string_view voice) {
  // The steady clock keeps the limit right when the system time is changed.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // There are three outcomes: an error, an empty value while the process still runs, or its exit
    // code.
    auto state = child.try_wait();
    if (!state)
      return core::fail(core::ErrorKind::Io,
                        fmt::format("couldn't follow the voice: {}", state.error().message));
    if (!*state) {
      // The limit is checked only between polls, so a process can overrun it by about one poll.
      // With a limit of 10000 ms and a poll of 50 ms, a check at 9990 ms sleeps once more and
      // stops the process at about 10040 ms.
      if (std::chrono::steady_clock::now() - start < limit) {
        std::this_thread::sleep_for(poll);
        continue;
      }
      child.kill();
      return core::fail(core::ErrorKind::Timeout, "speaking took too long and was stopped");
    }
    if (**state == 0) return {};
    // What the process wrote goes to the diagnostics only, and is dropped whole if it isn't valid
    // UTF-8; the user gets one of the fixed sentences below.
    std::string said = child.read_error_output();
    if (!core::is_valid_utf8(said)) said.clear();
    core::diag("pipelines: ", "speech failed: " + std::string(trim_white_space(said)));
    if (!voice.empty())
      return core::fail(core::ErrorKind::Other,
                        fmt::format("the voice {} couldn't speak (is it still installed?)",
                                    core::curly_quoted(voice)));
    return core::fail(core::ErrorKind::Other, "the system couldn't speak the text");
  }
}

}  // namespace

SpeechSpeed speech_speed(std::string_view speed) {
  if (speed == "slower") return SpeechSpeed::Slower;
  if (speed == "faster") return SpeechSpeed::Faster;
  return SpeechSpeed::Normal;
}

int speech_rate(SpeechSpeed speed) {
  switch (speed) {
    case SpeechSpeed::Slower:
      return -3;
    case SpeechSpeed::Faster:
      return 3;
    case SpeechSpeed::Normal:
      return 0;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new speed isn't handled.
  return 0;
}

std::string tidy_line(std::string_view line) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < line.size();) {
    auto [cp, len] = decode_utf8(line, i);
    if (is_white(cp)) {
      // A gap is only remembered here and written before the next visible character. Leading and
      // trailing white space therefore disappears: "  a \t b " becomes "a b".
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      // Copies the original bytes instead of encoding the character again.
      out.append(line.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string speech_text(std::string_view text) {
  std::string joined;
  while (true) {
    auto end = text.find('\n');
    // Without a line feed `end` is npos, and substr then takes all the text that is left, so the
    // last line is handled too.
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    std::string tidy = tidy_line(line);
    if (!tidy.empty()) {
      if (!joined.empty()) joined.push_back('\n');
      joined += tidy;
    }
    // Must come before remove_prefix: npos + 1 wraps round to 0, and the loop would then read the
    // same line for ever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // The count is taken after tidying, so dropped white space doesn't use up the limit, but the
  // joining line feeds do count.
  if (char_count(joined) <= 2000) return joined;
  // The first 2000 characters, then back to the last white space when it is far enough in.
  std::size_t bytes = 0;
  // There are more than 2000 characters at this point, so this can't run past the end. It finds
  // the byte where the 2001st character starts, so the cut never splits one.
  for (std::size_t n = 0; n < 2000; ++n) bytes += decode_utf8(joined, bytes).second;
  std::string_view prefix(joined.data(), bytes);
  std::optional<std::size_t> last_white;
  for (std::size_t i = 0; i < prefix.size();) {
    auto [cp, len] = decode_utf8(prefix, i);
    if (is_white(cp)) last_white = i;
    i += len;
  }
  // The position is in bytes. In plain ASCII, a last space at 1500 gives 1500 characters without
  // that space, while one at 800 is too early and all 2000 are kept.
  if (last_white && *last_white > 1000) return std::string(prefix.substr(0, *last_white));
  return std::string(prefix);
}

// Created on the first call and then shared by all callers, so its lock covers every text spoken
// through it.
SpeechService& speech_service() {
  static SpeechService service(SpeechSettings{platform::make_espeak_engine()});
  return service;
}

core::Result<std::vector<platform::SpeechVoice>> list_voices(SpeechService& speech) {
  const auto& settings = speech.settings();
  if (!settings.engine) return core::fail(core::ErrorKind::Unavailable, "couldn't list the voices");
  auto started = settings.engine->start_listing();
  if (!started)
    return core::fail(core::ErrorKind::Unavailable,
                      fmt::format("couldn't list the voices: {}", started.error().message));
  // Shared with the reader thread, which may still be using the process after this function has
  // returned on a timeout.
  std::shared_ptr<platform::SpeechProcess> child = std::move(*started);

  // The output is drained while the process runs, so that its pipe never fills.
  auto output = std::make_shared<std::promise<std::string>>();
  auto read = output->get_future();
  std::thread reader([child, output] {
    try {
      std::string text = child->read_output();
      if (!core::is_valid_utf8(text)) text.clear();
      output->set_value(std::move(text));
    } catch (...) {
      // An exception that left the thread would end the program; stored here, it is thrown again
      // by read.get() below.
      output->set_exception(std::current_exception());
    }
  });
  // Whatever goes wrong in the wait, the caller gets the general sentence below.
  auto waited = wait_speech_process(*child, settings.list_limit, settings.poll, "");
  if (!waited) {
    reader.detach();  // it ends when the pipe closes
    return core::fail(core::ErrorKind::Other, "couldn't list the voices");
  }
  reader.join();
  std::string text;
  try {
    text = read.get();
  } catch (...) {
    return core::fail(core::ErrorKind::Other, "couldn't list the voices");
  }
  return settings.engine->read_voice_listing(text);
}

core::Status speak_text(SpeechService& speech, std::string_view text, std::string_view voice,
                        SpeechSpeed speed) {
  std::string prepared = speech_text(text);
  if (trim_white_space(prepared).empty())
    return core::fail(core::ErrorKind::InvalidInput, "there's nothing to say");
  // The name is checked before trimming, so a line feed at its end makes it invalid. An empty name
  // passes and stands for the default voice.
  bool valid = voice.size() <= kMaxVoiceNameBytes;
  for (std::size_t i = 0; valid && i < voice.size();) {
    auto [cp, len] = decode_utf8(voice, i);
    // Refuses the control characters below 0x20 and from 0x7F to 0x9F; a tab (0x09) fails, while
    // "é" (0xE9) passes.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) valid = false;
    i += len;
  }
  if (!valid) return core::fail(core::ErrorKind::InvalidInput, "that voice name isn't valid");
  std::string name(trim_white_space(voice));
  if (!name.empty()) {
    // Only a named voice costs an extra listing process. If the listing fails, TRY returns that
    // failure and nothing is spoken.
    auto voices = TRY(list_voices(speech));
    bool installed = false;
    for (const auto& v : voices)
      if (v.name == name) installed = true;
    if (!installed)
      return core::fail(core::ErrorKind::NotFound,
                        fmt::format("the voice {} isn't installed on this computer: choose "
                                    "another in Talk's settings",
                                    core::curly_quoted(name)));
  }

  const auto& settings = speech.settings();
  // Held until the wait below returns. Time spent queueing here doesn't count against the speaking
  // limit, which starts only in wait_speech_process.
  std::lock_guard one_at_a_time(speech.speaking_);
  if (!settings.engine)
    return core::fail(core::ErrorKind::Unavailable, "couldn't start the voice: no speech engine");
  auto started = settings.engine->start_speaking({prepared, name, speech_rate(speed)});
  if (!started)
    return core::fail(core::ErrorKind::Unavailable,
                      fmt::format("couldn't start the voice: {}", started.error().message));
  return wait_speech_process(**started, settings.speak_limit, settings.poll, name);
}

core::Status speak(SpeechService& speech, std::string_view text, std::string_view voice,
                   std::string_view speed) {
  return speak_text(speech, text, voice, speech_speed(speed));
}

core::Result<core::OrderedJson> voices_listing(SpeechService& speech) {
  auto voices = TRY(list_voices(speech));
  core::OrderedJson out = core::OrderedJson::object();
  out["supported"] = true;
  // Made an array explicitly, so that a computer without voices gives an empty list.
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& v : voices) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["name"] = v.name;
    entry["language"] = v.language;
    list.push_back(std::move(entry));
  }
  out["voices"] = std::move(list);
  return out;
}

std::string voice_preview_text(std::string_view voice) {
  if (trim_white_space(voice).empty()) return "This is how Talvick will sound.";
  // Without " (" the whole name is kept; "Anna (Premium)" gives "This is Anna."
  auto name = voice.substr(0, voice.find(" ("));
  return "This is " + std::string(trim_white_space(name)) + ".";
}

// Only the spoken sentence uses the shortened name; speak_text gets the full one, because it must
// match an installed voice exactly.
core::Status voice_preview(SpeechService& speech, std::string_view voice, std::string_view speed) {
  return speak_text(speech, voice_preview_text(voice), voice, speech_speed(speed));
}

}  // namespace talvick::pipelines::engine
