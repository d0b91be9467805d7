/*
 * Puts the clipboard, notification, speech, sound and feed-window steps into action by turning
 * settings and the incoming item into calls on the engine host. A step renders its texts first,
 * then, in most of them, answers a dry run with what it would do, and otherwise calls the host and
 * maps the result to an item or a failure. The clipboard trigger runs on polls instead: a poller
 * remembers the last sequence number and hands a new copy on as an item, which the trigger's run
 * function then passes along. Sound steps share one process-wide pacing table, claimed before the
 * host is asked to play.
 */
#include "pipelines/nodes/local/desktop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/speech.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::local {
namespace {

using registry::text_setting;

using core::Json;
using registry::StepContext;
using registry::StepError;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

StepOutcome item(Json value) { return StepOutput{std::move(value), std::nullopt}; }

// Ends up in StepError::retryable. Host failures in writing the clipboard, showing a notification
// or adding a feed entry use Yes; empty texts, clipboard reads, speech and sounds use No.
enum class Retry { No, Yes };

StepOutcome failed(std::string message, Retry retry) {
  StepError e;
  e.message = std::move(message);
  e.retryable = retry == Retry::Yes;
  return StepFailed{std::move(e)};
}

// The host's own sentence.
StepOutcome failed(const core::Error& error, Retry retry) { return failed(error.message, retry); }

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text) {
  // Counts each byte that is not a UTF-8 continuation byte (binary 10xxxxxx). "é" is the bytes C3
  // A9: C3 counts, A9 does not, so the result is 1. The text is not checked for being well formed.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool is_blank(std::string_view text) { return store::trim_unicode_space(text).empty(); }


std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return store::render_template(text_setting(settings, key), input);
}

// What a step that hands on its input adds its own fields to.
Json passed_on(const Json& input) { return input.is_object() ? input : Json::object(); }

// ---------------------------------------------------------------------------------------------
// Clipboard

constexpr std::string_view kClipboardEmpty = "The clipboard has no text.";
constexpr std::string_view kNothingToCopy =
    "Nothing to copy: the text came out empty (does the step before hand on that field?).";

// Owns the poller for as long as the trigger is watched, so last_seen carries over from one poll
// to the next.
class ClipboardState final : public engine::TriggerState {
 public:
  explicit ClipboardState(ClipboardPoller poller) : poller_(std::move(poller)) {}
  engine::TriggerItems poll(std::uint64_t at_ms) override {
    return clipboard_poller_check(poller_, at_ms);
  }
  // Gives no time of its own, even after a failed read: the change is still unseen in poller_, so
  // the next poll takes it up.
  std::optional<std::uint64_t> retry_at() override { return std::nullopt; }

 private:
  ClipboardPoller poller_;
};

// ---------------------------------------------------------------------------------------------
// Talking and sounds

constexpr std::string_view kNothingToSay =
    "there's nothing to say: none of the fields in What to say came with the input";

// A placeholder counts as filled when its value gives more than white space: a text trimmed,
// any other value but null as its JSON text.
bool placeholder_filled(const Json& input, std::string_view name) {
  // The values 0, false and {} count as filled, since their JSON text is not blank; a missing
  // member, null and " " do not.
  auto value = store::lookup_placeholder(input, name);
  if (!value || value->is_null()) return false;
  if (value->is_string()) return !is_blank(value->get_ref<const std::string&>());
  return !is_blank(core::to_json_text(*value));
}

// Compares the setting as it stands, so "Faster" does not match "faster" and gives `otherwise`.
// Callers can therefore rely on getting one of their own known words.
std::string exact_choice(const Json& settings, std::string_view key,
                         std::initializer_list<std::string_view> allowed,
                         std::string_view otherwise) {
  std::string value = text_setting(settings, key);
  for (std::string_view a : allowed)
    if (value == a) return value;
  return std::string(otherwise);
}

// A local static is built once, on first use, even when several threads arrive together. All runs
// share it, which is what lets pacing hold between separate runs of the same pipeline.
SoundPacing& process_sound_pacing() {
  static SoundPacing pacing;
  return pacing;
}

// ---------------------------------------------------------------------------------------------
// Feed windows

constexpr std::int64_t kFirstTimeStampMs = 100'000'000'000;
constexpr std::size_t kDefaultEntryLines = 6;

// Whole numbers this large are millisecond time stamps, which say little in an entry.
bool is_time_stamp(const Json& value) {
  // Unsigned must be tested first: is_number_integer is true for unsigned values too, and one
  // above the signed 64-bit range would turn negative when read as int64.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= kFirstTimeStampMs;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= kFirstTimeStampMs;
  if (value.is_number_float()) {
    double d = value.get<double>();
    // A whole float such as 1.7e12 counts, one with a fraction does not. Infinity equals its own
    // floor, so it has to be ruled out separately.
    return std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(kFirstTimeStampMs);
  }
  return false;
}

// The entry text made from the item when the step's own text is blank.
std::string default_entry_text(const Json& input) {
  // The order of these names is their rank, whatever the order in the item. {"title": "Invoice",
  // "from": "Shop"} gives "Invoice" and "Shop" on two lines; a sender without a heading falls
  // through to the member list below.
  if (auto first = first_text_field(input, {"subject", "title", "name", "summary", "text"})) {
    if (auto second = first_text_field(input, {"from", "fromName", "sender"}))
      return *first + "\n" + *second;
    return *first;
  }
  if (!input.is_object()) return core::to_json_text(input);
  // Members come in ascending byte order of their names, as items keep them.
  std::string out;
  // Counts lines written, not members visited, so skipped time stamps do not use up the six.
  // {"atMs": 1700000000000, "count": 3} gives just "count: 3".
  std::size_t lines = 0;
  for (const auto& [name, value] : input.items()) {
    if (lines == kDefaultEntryLines) break;
    if (is_time_stamp(value)) continue;
    if (lines > 0) out += '\n';
    out += name;
    out += ": ";
    // Texts go in bare, since their JSON form would add quotes and escapes.
    out += value.is_string() ? value.get<std::string>() : core::to_json_text(value);
    ++lines;
  }
  return out;
}

// A link set on the step wins outright: once "open" is not blank, the item's own fields are not
// looked at, even if the rendered link is refused.
std::optional<std::string> entry_link(const Json& settings, const Json& input) {
  std::string open = text_setting(settings, "open");
  if (!is_blank(open)) {
    std::string link = store::render_template(open, input);
    return safe_open_link(store::trim_unicode_space(link));
  }
  if (!input.is_object()) return std::nullopt;
  // Only the first usable field counts: a later one is not tried when it is refused.
  for (std::string_view key : {"link", "url", "postUrl", "permalink", "fileUrl", "compareUrl"}) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) continue;
    std::string_view text = store::trim_unicode_space(it->get_ref<const std::string&>());
    // A blank text does not count as usable, so with {"link": " ", "url": "x"} it is "x" that is
    // judged.
    if (text.empty()) continue;
    return safe_open_link(text);
  }
  return std::nullopt;
}

// No link becomes JSON null, so the "link" member is present either way.
Json link_value(const std::optional<std::string>& link) { return link ? Json(*link) : Json(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clipboard

ClipboardPoller clipboard_poll_start(std::shared_ptr<engine::PipelineHost> host) {
  ClipboardPoller poller{std::move(host), std::nullopt};
  // Without a host the poller is still returned, and every check on it gives nothing.
  if (poller.host) poller.last_seen = poller.host->clipboard_sequence();
  return poller;
}

std::vector<Json> clipboard_poller_check(ClipboardPoller& poller, std::uint64_t at_ms) {
  if (!poller.host) return {};
  engine::PipelineHost& host = *poller.host;
  // The number is read before the text on purpose. If another copy lands in between, last_seen
  // keeps the older number and the next check reads again; the other way round, that copy could be
  // marked seen without having been read.
  auto sequence = host.clipboard_sequence();
  if (!sequence || sequence == poller.last_seen) return {};
  // The application's own write is marked as seen but gives no item, so a pipeline that sets the
  // clipboard does not set off clipboard triggers.
  if (host.own_clipboard_sequence() == sequence) {
    poller.last_seen = sequence;
    return {};
  }
  // A read that failed (a busy owner) leaves the change unseen, so the next poll tries it again.
  auto text = host.read_clipboard_text();
  if (!text) return {};
  // Set before the test for text, so a copy without any, such as a picture, is looked at once and
  // not again at every poll.
  poller.last_seen = sequence;
  if (!*text) return {};
  return {clipboard_item(**text, static_cast<std::int64_t>(at_ms))};
}

Json clipboard_item(std::string_view text, std::int64_t at_ms) {
  // The text may be cut while the length is not: 150,000 copied characters give a text of 100,000
  // and a length of 150000, which tells later steps that something is missing.
  return Json{{"text", core::truncate_chars(text, kClipboardItemChars)},
              {"length", char_count(text)},
              {"changedAt", at_ms}};
}

StepOutcome clipboard_changed_run(const StepContext& context, const Json& settings,
                                  const Json& input) {
  Json out;
  // An input is the item the poller made. Without one the step reads the clipboard as it is now,
  // and here, unlike in the poller, a failed read or a missing text is reported as a failure.
  if (!input.is_null()) {
    out = input;
  } else {
    auto text = engine::pipeline_host(context).read_clipboard_text();
    if (!text) return failed(text.error(), Retry::No);
    if (!*text) return failed(std::string(kClipboardEmpty), Retry::No);
    out = clipboard_item(**text, context.now_ms);
  }
  // Only the JSON value true lets the text be logged; "true" or 1 keeps it hidden. The object test
  // comes first because value() throws on anything else.
  bool log_text = settings.is_object() && settings.value("logText", Json()) == Json(true);
  if (!log_text && out.is_object()) {
    auto it = out.find("text");
    // An empty text hides nothing and would only blank out every other empty text of the run.
    if (it != out.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      context.hidden.push_back(it->get<std::string>());
  }
  return item(std::move(out));
}

StepOutcome set_clipboard_run(const StepContext& context, const Json& settings, const Json& input) {
  // Used as rendered: spaces the user put around the text are copied too.
  std::string text = rendered(settings, "text", input);
  // Comes before the dry-run answer, so a test fails on an empty text just as a run does.
  if (is_blank(text)) return failed(std::string(kNothingToCopy), Retry::No);
  if (context.testing == registry::DryRun::Yes)
    return item(Json{{"dryRun", true}, {"wouldCopy", text}});
  engine::PipelineHost& host = engine::pipeline_host(context);
  std::optional<std::string> previous;
  // Has to happen before the write, which replaces this text. The outer test is for a read that
  // worked, the inner one for there being text; if either fails, the copy goes ahead with nothing
  // to remember.
  if (auto read = host.read_clipboard_text(); read && *read) previous = std::move(**read);
  if (auto written = host.write_clipboard_text_step(text); !written)
    return failed(written.error(), Retry::Yes);
  // Reached only after a successful write, so a failed step leaves no record of a change it did
  // not make.
  if (previous)
    host.remember_step_write(context.run.run_id, context.node_id,
                             engine::ClipboardWrite{std::move(*previous)});
  return item(Json{{"copiedChars", char_count(text)}});
}

// ---------------------------------------------------------------------------------------------
// Notifications, talking, sounds

StepOutcome desktop_notification_run(const StepContext& context, const Json& settings,
                                     const Json& input) {
  std::string title = rendered(settings, "title", input);
  std::string body = rendered(settings, "body", input);
  if (context.testing == registry::DryRun::Yes)
    return item(Json{{"dryRun", true}, {"wouldShow", {{"title", title}, {"body", body}}}});
  // Both texts go to the host as rendered, even when empty.
  if (auto shown = engine::pipeline_host(context).notify_desktop(title, body); !shown)
    return failed(shown.error(), Retry::Yes);
  return item(Json{{"shownAt", context.now_ms}});
}

StepOutcome speak_run(const StepContext& context, const Json& settings, const Json& input) {
  std::string templ = text_setting(settings, "text");
  // A template with placeholders has something to say only when one of them came with the input.
  auto names = store::find_placeholders(templ);
  // Without this, a fixed lead-in such as "New mail from" would be spoken with nothing after it.
  // One filled placeholder is enough; a template with none passes here and is judged by the spoken
  // text alone.
  bool nothing_to_say =
      !names.empty() && std::none_of(names.begin(), names.end(), [&](const std::string& name) {
        return placeholder_filled(input, name);
      });
  std::string spoken = engine::speech_text(store::render_template(templ, input));
  std::string voice(store::trim_unicode_space(text_setting(settings, "voice")));
  std::string speed = exact_choice(settings, "speed", {"slower", "faster"}, "normal");
  Json would = {{"text", spoken}, {"voice", voice}, {"speed", speed}};
  bool testing = context.testing == registry::DryRun::Yes;
  if (nothing_to_say || spoken.empty()) {
    // A test shows the reason next to what would be said, as an item; a real run fails with the
    // same sentence.
    if (testing)
      return item(Json{{"dryRun", true}, {"wouldSay", would}, {"wouldStop", kNothingToSay}});
    return failed(std::string(kNothingToSay), Retry::No);
  }
  if (testing) return item(Json{{"dryRun", true}, {"wouldSay", would}});
  if (auto said = engine::pipeline_host(context).speak(spoken, voice, speed); !said)
    return failed(said.error(), Retry::No);
  return item(Json{{"spokenAt", context.now_ms}, {"spokenChars", char_count(spoken)}});
}

// Looks up and sets the time under one lock, so two runs of the same step cannot both get the
// sound.
std::optional<std::string> SoundPacing::claim(const std::string& step_key, std::int64_t now_ms) {
  auto elapsed = [now_ms](std::int64_t then) -> std::int64_t {
    // A clock that was set back counts as no time passed, so the step stays silent until the clock
    // is 2000 ms past the stored time.
    if (now_ms <= then) return 0;
    // Keeps the subtraction from overflowing: with `then` at -1 and `now_ms` at the largest value,
    // the difference would be one too large, so the largest value is returned.
    if (then < 0 && now_ms > std::numeric_limits<std::int64_t>::max() + then)
      return std::numeric_limits<std::int64_t>::max();
    return now_ms - then;
  };
  std::lock_guard guard(mutex_);
  auto it = last_played_.find(step_key);
  if (it != last_played_.end()) {
    std::int64_t since = elapsed(it->second);
    if (since < kGapMs) {
      // Rounds up and shows at least 1: 0 ms and 400 ms read as 1 s, 1001 ms as 2 s.
      std::int64_t seconds = std::max<std::int64_t>(1, (since + 999) / 1000);
      return fmt::format("skipped: this step played {} s ago (one sound every {} s)", seconds,
                         kGapMs / 1000);
    }
  }
  // Entries at least one gap old would not hold a sound back anyway, so dropping them changes no
  // answer. This may erase the entry `it` points to, so the store below looks the key up afresh.
  if (last_played_.size() > kPruneAbove)
    std::erase_if(last_played_, [&](const auto& entry) { return elapsed(entry.second) >= kGapMs; });
  last_played_[step_key] = now_ms;
  return std::nullopt;
}

std::size_t SoundPacing::size() const {
  std::lock_guard guard(mutex_);
  return last_played_.size();
}

StepOutcome play_sound_run(const StepContext& context, const Json& settings, const Json& input) {
  std::string sound = text_setting(settings, "sound");
  if (sound.empty()) sound = "chime";
  std::string volume = exact_choice(settings, "volume", {"loud", "quiet"}, "normal");
  // An input that is not an object cannot take extra fields, so it is replaced by an empty object.
  Json out = passed_on(input);
  // The pipeline id is part of the key, so equal node ids in two pipelines are paced apart.
  std::string step_key = context.run.workflow_id + "/" + context.node_id;
  // Tests count too: "Test this node" plays the sound as a run does.
  if (auto skipped = process_sound_pacing().claim(step_key, context.now_ms)) {
    out["soundSkipped"] = std::move(*skipped);
    return item(std::move(out));
  }
  auto played = engine::pipeline_host(context).play_sound(sound, volume);
  if (!played) return failed(played.error(), Retry::No);
  // The host can succeed without playing; its note then goes into the same field as a pacing skip,
  // and the run carries on.
  if (played->kind == engine::SoundPlayed::Kind::Played) {
    out["playedAt"] = context.now_ms;
  } else {
    out["soundSkipped"] = played->note;
  }
  return item(std::move(out));
}

std::optional<std::string> play_sound_test_note(const Json&, const Json&) {
  return "Test this node plays the sound, as a run does.";
}

// ---------------------------------------------------------------------------------------------
// Feed windows

StepOutcome feed_window_run(const StepContext& context, const Json& settings, const Json& input) {
  std::string own_text = text_setting(settings, "text");
  // The blank test is on the setting before rendering: a template whose placeholders all come out
  // empty is used as it is, not replaced by the default text.
  std::string text =
      is_blank(own_text) ? default_entry_text(input) : store::render_template(own_text, input);
  std::optional<std::string> link = entry_link(settings, input);
  std::string feed = text_setting(settings, "feed");
  std::vector<std::string> tags = read_tags_setting(settings);
  engine::PipelineHost& host = engine::pipeline_host(context);

  if (context.testing == registry::DryRun::Yes) {
    engine::FeedLabels labels = host.feed_labels();
    // Stays null when no feed is set or its id is not among the labels; tag ids without a label
    // are left out of the names.
    Json feed_name;
    if (!feed.empty()) {
      for (const auto& named : labels.feeds) {
        if (named.id == feed) {
          feed_name = named.name;
          break;
        }
      }
    }
    Json tag_names = Json::array();
    for (const std::string& id : tags) {
      for (const auto& tag : labels.tags) {
        if (tag.id == id) {
          tag_names.push_back(tag.name);
          break;
        }
      }
    }
    return item(Json{
        {"dryRun", true},
        {"wouldAdd",
         {{"text", text}, {"feed", feed_name}, {"tags", tag_names}, {"link", link_value(link)}}}});
  }

  engine::FeedRunIdentity run{context.run.run_id, context.run.workflow_id,
                              context.run.trigger_node_id};
  // Feed and tags go to the host as ids here, while the entry's own "tags" starts empty. The tags
  // can be moved because the dry-run branch, their other reader, has returned.
  engine::FeedStepSettings window{feed, text_setting(settings, "title"), std::move(tags)};
  // The host completes the rest of the entry: its id, tags, pipeline and source.
  Json entry = {{"id", 0},           {"atMs", context.now_ms},  {"text", text},
                {"source", nullptr}, {"tags", Json::array()},   {"workflowId", ""},
                {"pipeline", ""},    {"link", link_value(link)}};
  if (auto added = host.show_in_feed_window(run, context.node_id, window, input, std::move(entry));
      !added)
    return failed(added.error(), Retry::Yes);
  Json out = passed_on(input);
  out["addedAt"] = context.now_ms;
  return item(std::move(out));
}

std::optional<std::string> feed_window_test_note(const Json&, const Json&) {
  return "Shows what it would add. No window opens while testing.";
}

std::vector<std::string> read_tags_setting(const Json& settings) {
  std::vector<std::string> out;
  if (!settings.is_object()) return out;
  auto it = settings.find("tags");
  if (it == settings.end() || !it->is_array()) return out;
  for (const Json& tag : *it) {
    // Counts tags kept, so repeats and non-texts do not use up the five: ["a", "a", 3, "b"] gives
    // "a" and "b".
    if (out.size() == 5) break;
    if (!tag.is_string()) continue;
    const auto& text = tag.get_ref<const std::string&>();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

std::optional<std::string> first_text_field(const Json& item,
                                            std::initializer_list<std::string_view> names) {
  if (!item.is_object()) return std::nullopt;
  for (std::string_view name : names) {
    auto it = item.find(name);
    if (it == item.end() || !it->is_string()) continue;
    std::string_view text = store::trim_unicode_space(it->get_ref<const std::string&>());
    // Copied, because the trimmed view points into the item. A blank text moves on to the next
    // name.
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Catalog and watchers

void attach_desktop_steps(std::vector<registry::NodeType>& types) {
  // Fills in entries that are already there and adds none, so the list has to hold these types
  // before the call.
  for (registry::NodeType& type : types) {
    if (type.type_id == "local.clipboard.changed") {
      type.run_fn = clipboard_changed_run;
    } else if (type.type_id == "local.clipboard.set") {
      type.run_fn = set_clipboard_run;
    } else if (type.type_id == "local.notify.desktop") {
      type.run_fn = desktop_notification_run;
    } else if (type.type_id == "local.notify.feed") {
      type.run_fn = feed_window_run;
      type.sample_fn = feed_window_test_note;
    } else if (type.type_id == "local.notify.speak") {
      type.run_fn = speak_run;
    } else if (type.type_id == "local.notify.sound") {
      type.run_fn = play_sound_run;
      type.sample_fn = play_sound_test_note;
    }
  }
}

void add_clipboard_watchers(engine::TriggerWatchers& watchers) {
  // Runs when a trigger starts, not when the watcher is added, so each trigger takes its own
  // starting number and two of them both report the same copy.
  watchers.add("local.clipboard.changed", [](const engine::TriggerStart& start) {
    return std::make_unique<ClipboardState>(clipboard_poll_start(start.host));
  });
}

}  // namespace talvick::pipelines::nodes::local
