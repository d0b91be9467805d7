// The clipboard steps, desktop notifications, talking, sounds and the feed-window step: the
// "Clipboard changed" trigger with its poller, "Set clipboard", "Desktop notification", "Talk",
// "Play a sound" and "Show in a feed window". Everything they do on the computer goes through the
// engine host; the functions here only decide what to ask of it and what to hand on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/open_link.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::local {

// Sets the run functions and test notes of this family's entries in `types` (found by type id):
// "local.clipboard.changed", "local.clipboard.set", "local.notify.desktop", "local.notify.feed",
// "local.notify.speak", "local.notify.sound". Entries not in the list are left alone.
void attach_desktop_steps(std::vector<registry::NodeType>& types);
// Adds the watcher of "local.clipboard.changed".
void add_clipboard_watchers(engine::TriggerWatchers& watchers);

// ---------------------------------------------------------------------------------------------
// Clipboard

// The longest copied text a clipboard item carries, in characters.
inline constexpr std::size_t kClipboardItemChars = 100'000;

// What one set-up "Clipboard changed" trigger keeps between checks.
struct ClipboardPoller {
  std::shared_ptr<engine::PipelineHost> host;
  std::optional<std::uint32_t> last_seen;  // the clipboard's sequence number at the last look
};

// Starts a poller from the clipboard's present sequence number, so whatever was copied before
// the trigger was set up starts no run.
[[nodiscard]] ClipboardPoller clipboard_poll_start(std::shared_ptr<engine::PipelineHost> host);
// One check: at most one item (a new copy of text by another program), never an error. Host
// failures, the application's own writes and copies without text give nothing; a change whose
// read failed (a busy clipboard) stays unseen and is read again at the next check.
[[nodiscard]] std::vector<core::Json> clipboard_poller_check(ClipboardPoller& poller,
                                                             std::uint64_t at_ms);
// {"text": the first 100,000 characters, "length": all characters, "changedAt": at_ms}.
[[nodiscard]] core::Json clipboard_item(std::string_view text, std::int64_t at_ms);

[[nodiscard]] registry::StepOutcome clipboard_changed_run(const registry::StepContext& context,
                                                          const core::Json& settings,
                                                          const core::Json& input);
[[nodiscard]] registry::StepOutcome set_clipboard_run(const registry::StepContext& context,
                                                      const core::Json& settings,
                                                      const core::Json& input);

// ---------------------------------------------------------------------------------------------
// Notifications, talking, sounds

[[nodiscard]] registry::StepOutcome desktop_notification_run(const registry::StepContext& context,
                                                             const core::Json& settings,
                                                             const core::Json& input);
[[nodiscard]] registry::StepOutcome speak_run(const registry::StepContext& context,
                                              const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome play_sound_run(const registry::StepContext& context,
                                                   const core::Json& settings,
                                                   const core::Json& input);
[[nodiscard]] std::optional<std::string> play_sound_test_note(const core::Json& settings,
                                                              const core::Json& input);

// When each sound step ("{pipeline id}/{node id}") last started a sound: a step plays at most
// once every two seconds. The sound step uses one for the whole process.
class SoundPacing {
 public:
  static constexpr std::int64_t kGapMs = 2000;
  static constexpr std::size_t kPruneAbove = 1000;

  // Claims a sound for the step at `now_ms`: none when it may play (its time is set to now),
  // else the skip note (its time is left alone).
  [[nodiscard]] std::optional<std::string> claim(const std::string& step_key, std::int64_t now_ms);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t, std::less<>> last_played_;
};

// ---------------------------------------------------------------------------------------------
// Feed windows

[[nodiscard]] registry::StepOutcome feed_window_run(const registry::StepContext& context,
                                                    const core::Json& settings,
                                                    const core::Json& input);
[[nodiscard]] std::optional<std::string> feed_window_test_note(const core::Json& settings,
                                                               const core::Json& input);

// The link rule of feed entries and approval cards.
using engine::safe_open_link;

// The "tags" setting: its texts in order, repeats and non-texts skipped, at most 5, unchanged.
[[nodiscard]] std::vector<std::string> read_tags_setting(const core::Json& settings);

// The first of the named members of an object item that is a text with more than white space,
// trimmed; none for any other item.
[[nodiscard]] std::optional<std::string> first_text_field(
    const core::Json& item, std::initializer_list<std::string_view> names);

}  // namespace talvick::pipelines::nodes::local
