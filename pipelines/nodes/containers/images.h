// The engine every container-image trigger shares: what a registry reports per image, the
// trigger's memory between checks, one check (baseline, new digests, moved and rolled-back
// tags, the slow-down hold), the event item and the run function for "Test this node".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::engine {
class PipelineHost;
}

namespace talvick::pipelines::nodes::containers {

using core::Json;

// One image: one digest with every tag that points at it.
struct ImageRecord {
  std::optional<std::uint64_t> size;
  std::string digest;
  std::vector<std::string> tags;
  std::vector<std::string> platforms;
  std::string link;
  std::string pull_name;
  std::optional<std::string> pushed_at;
  friend bool operator==(const ImageRecord&, const ImageRecord&) = default;
};

using ImageList = std::expected<std::vector<ImageRecord>, engine::ApiError>;

// What a registry offers the triggers. `list_images` makes every request through the host; with
// exact tags it may look up only those; `scratch` is its own state between checks.
struct ImageSource {
  std::string_view key;
  std::string_view display_name;
  std::function<ImageList(engine::PipelineHost& host, const std::optional<std::string>& account,
                          const Json& settings, const std::optional<std::vector<std::string>>& exact_tags,
                          Json& scratch)>
      list_images;
  std::function<std::string(const Json& settings)> repository_label;
};

enum class WatchKind { NewImage, TagMoved };

// The trigger's memory, kept with the trigger positions.
struct ImagePos {
  std::string watch;
  bool started = false;
  std::vector<std::string> seen;
  std::vector<std::pair<std::string, std::string>> tags;               // sorted by tag
  std::vector<std::pair<std::string, std::vector<std::string>>> past;  // sorted by tag
  Json scratch;
  friend bool operator==(const ImagePos&, const ImagePos&) = default;
};
inline constexpr std::size_t kMostSeenDigests = 2000;
inline constexpr std::size_t kMostPastDigests = 20;
inline constexpr std::size_t kMostItemsPerCheck = 10;

// None when the text isn't a readable memory (bad JSON, a member twice or of the wrong type).
[[nodiscard]] std::optional<ImagePos> read_image_pos(std::string_view text);
[[nodiscard]] std::string image_pos_text(const ImagePos& pos);

[[nodiscard]] std::string read_tag_pattern(const Json& settings, WatchKind kind);
// The pattern as 1 to 10 plain tag names; none for a wildcard, no names or more than 10.
[[nodiscard]] std::optional<std::vector<std::string>> exact_tag_list(std::string_view pattern);
// The registry's own problems, then "Tag is empty" when the tag setting is blank.
[[nodiscard]] std::vector<std::string> check_tag_setting(const Json& settings,
                                                         const std::function<std::vector<std::string>(const Json&)>& check);
// "48.2 MB" and the like, decimal units.
[[nodiscard]] std::string size_text(std::uint64_t bytes);
[[nodiscard]] std::string short_digest(std::string_view digest);

struct ImageEvent {
  const ImageRecord* record = nullptr;
  std::string tag;
  std::optional<std::string> previous;
  bool rolled_back = false;
  bool new_tag = false;
};
[[nodiscard]] Json image_event_item(const ImageSource& source, const Json& settings, const ImageEvent& event,
                                    WatchKind kind, bool with_new_tag);

// The check state of one trigger node.
class ImageWatch final : public engine::TriggerState {
 public:
  ImageWatch(const ImageSource& source, WatchKind kind, Json settings, const std::string& node_key,
             std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t now_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;
  [[nodiscard]] const std::string& memory_key() const { return memory_key_; }

 private:
  const ImageSource& source_;
  WatchKind kind_;
  Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  bool backing_off_ = false;
  std::uint64_t retry_time_ = 0;
  std::string last_error_;
};

// "containers/{node key}/{account id}".
[[nodiscard]] std::string image_memory_key(std::string_view node_key, const std::optional<std::string>& account);

// The run function of both kinds: the input item passed on, else the newest matching image.
[[nodiscard]] registry::StepOutcome latest_image_run(const registry::StepContext& context, const Json& settings,
                                                     const Json& input, const ImageSource& source, WatchKind kind);

}  // namespace talvick::pipelines::nodes::containers
