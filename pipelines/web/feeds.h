// The feeds of the "Show in a feed window" step: every feed with its newest entries (in memory
// only), the feeds' window preferences (feed-windows.json), the named feeds and tags copied from
// the database, the feed list, and the windows that show feeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/feeds_port.h"
#include "pipelines/store/records.h"
#include "pipelines/store/store.h"

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::web {

// Which feed: a step's own, or a named feed.
struct FeedKey {
  std::optional<std::string> feed_id;  // set: a named feed
  std::string workflow_id;
  std::string node_id;
  [[nodiscard]] bool named() const { return feed_id.has_value(); }
  // "@" and the feed id, or the workflow id, ":" and the node id.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const FeedKey&, const FeedKey&) = default;
  friend auto operator<=>(const FeedKey&, const FeedKey&) = default;
};
[[nodiscard]] FeedKey step_feed_key(std::string workflow_id, std::string node_id);
[[nodiscard]] FeedKey named_feed_key(std::string feed_id);
[[nodiscard]] core::OrderedJson feed_key_json(const FeedKey& key);
[[nodiscard]] core::Result<FeedKey> read_feed_key(const core::Json& json);

struct FeedPrefs {
  std::uint16_t keep = 50;
  bool bring_to_front = true;
  friend bool operator==(const FeedPrefs&, const FeedPrefs&) = default;
};

struct FeedEntry {
  std::uint64_t id = 0;
  std::int64_t at_ms = 0;
  std::string text;
  std::optional<std::string> source;
  std::vector<std::string> tags;
  std::string workflow_id;
  std::string pipeline;
  std::optional<std::string> link;
  friend bool operator==(const FeedEntry&, const FeedEntry&) = default;
};

struct FeedView {
  std::string title;
  std::vector<FeedEntry> entries;
  std::vector<store::FeedTag> tags;
  std::uint64_t unseen = 0;
  FeedPrefs prefs;
  bool named = false;
};
[[nodiscard]] core::OrderedJson feed_view_json(const FeedView& view);
[[nodiscard]] core::OrderedJson feed_tag_json(const store::FeedTag& tag);

struct FeedSummary {
  FeedKey key;
  std::string title;
  std::uint64_t unseen = 0;
  std::uint64_t total = 0;
};
[[nodiscard]] core::OrderedJson feed_summaries_json(const std::vector<FeedSummary>& list);

// Reads feed-windows.json; any fault gives no preferences at all.
[[nodiscard]] std::map<std::string, FeedPrefs> read_feed_prefs_file(const std::filesystem::path& path);

class FeedStore {
 public:
  explicit FeedStore(std::optional<std::filesystem::path> prefs_file);

  void set_feed_labels(std::vector<store::NamedFeed> feeds, std::vector<store::FeedTag> tags);
  // Loads the labels once (the caller holds the pipelines store lock); a failed read is retried
  // by the next call.
  void ensure_feed_labels(core::Database& db);
  [[nodiscard]] engine::FeedLabels feed_labels_lists();
  [[nodiscard]] std::optional<std::set<std::string>> named_feed_ids();

  [[nodiscard]] FeedView add_feed_entry(const FeedKey& key, std::string title, FeedEntry entry);
  [[nodiscard]] std::optional<FeedView> feed_view(const FeedKey& key);
  [[nodiscard]] FeedView feed_view_or_empty(const FeedKey& key);
  void mark_feed_seen(const FeedKey& key);
  [[nodiscard]] std::vector<FeedSummary> feed_summaries();

  [[nodiscard]] FeedView set_prefs(const FeedKey& key, FeedPrefs prefs);
  // Removes one entry (or every entry); false when that entry isn't there.
  [[nodiscard]] bool clear(const FeedKey& key, std::optional<std::uint64_t> entry_id);
  // The entry's link: none when the entry is gone; an empty text when it has no link.
  [[nodiscard]] std::optional<std::string> entry_link(const FeedKey& key, std::uint64_t entry_id);

  // Drops the feeds and preferences whose steps are gone; the keys dropped, sorted.
  [[nodiscard]] std::vector<FeedKey> prune(const std::vector<store::Workflow>& workflows);

 private:
  struct Feed {
    std::string title;
    std::deque<FeedEntry> entries;
    std::uint64_t unseen = 0;
  };
  FeedPrefs prefs_of(const FeedKey& key) const;
  std::string display_title(const FeedKey& key, const std::string& stored) const;
  FeedView view_locked(const FeedKey& key, const Feed& feed) const;
  void save_prefs_locked() const;

  std::optional<std::filesystem::path> prefs_file_;
  mutable std::mutex mutex_;
  std::map<FeedKey, Feed> feeds_;
  std::map<std::string, FeedPrefs> prefs_;
  std::map<std::string, store::NamedFeed> named_;
  std::map<std::string, store::FeedTag> tags_;
  std::uint64_t last_entry_id_ = 0;
  bool labels_loaded_ = false;
};

// Whether a feed still has a "Show in a feed window" step.
[[nodiscard]] bool feed_in_use(const std::vector<store::Workflow>& workflows,
                               const std::optional<std::set<std::string>>& named_ids,
                               const FeedKey& key);

// Which windows show which feeds.
class FeedWindows {
 public:
  FeedWindows(shell::App* app, std::shared_ptr<FeedStore> feeds)
      : app_(app), feeds_(std::move(feeds)) {}

  [[nodiscard]] FeedStore& feeds() { return *feeds_; }
  [[nodiscard]] shell::App* app() const { return app_; }

  [[nodiscard]] std::optional<std::string> open_window_label(const FeedKey& key);
  [[nodiscard]] std::optional<std::string> claim_feed_window_label(const FeedKey& key);
  void release_feed_window_label(const std::string& label);
  [[nodiscard]] core::Result<FeedKey> window_feed_key(std::string_view label);
  [[nodiscard]] std::vector<std::pair<std::string, FeedKey>> labels();

  // After an entry was added: updates the feed's window, or opens one.
  void show_feed_window(const FeedKey& key, const FeedView& view);
  // On the window thread. A failure has released the label again.
  core::Status open_feed_window(const std::string& label, const FeedKey& key, const std::string& title,
                                bool bring);
  void emit_feed_entry(const std::string& label, const FeedView& view);
  void emit_feeds_changed();
  // Window events of feed windows (and of "main": its end takes every feed window with it).
  void on_window_event(const std::string& label, bool destroyed, bool focused);

 private:
  shell::App* app_;
  std::shared_ptr<FeedStore> feeds_;
  std::mutex labels_mutex_;
  std::map<std::string, FeedKey> labels_;
  std::atomic<std::uint32_t> next_label_{1};
};

// The host's feeds service over the store and the windows.
class FeedsHost final : public engine::FeedsService {
 public:
  FeedsHost(std::shared_ptr<FeedStore> feeds, std::shared_ptr<FeedWindows> windows)
      : feeds_(std::move(feeds)), windows_(std::move(windows)) {}
  void ensure_loaded(core::Database& db) override { feeds_->ensure_feed_labels(db); }
  engine::FeedLabels labels() override { return feeds_->feed_labels_lists(); }
  void add_entry(Entry entry) override;

 private:
  std::shared_ptr<FeedStore> feeds_;
  std::shared_ptr<FeedWindows> windows_;
};

// The pipelines that use each trigger's label in a title.
[[nodiscard]] std::vector<std::string> upstream_triggers(const store::Workflow& workflow,
                                                         const std::string& node_id);

// Prunes the store after the pipelines changed, closes the windows of feeds that are gone and
// re-sends the feed list when anything went.
void refresh_feeds(FeedWindows& windows, const core::Result<std::vector<store::Workflow>>& workflows);

// Reloads the labels from the database (the caller holds the store lock), tells the windows and
// the feed list; a failed read ends it with that error.
[[nodiscard]] core::Status refresh_feed_windows(FeedWindows& windows, core::Database& db);

}  // namespace talvick::pipelines::web

namespace talvick::pipelines::web {

// Saves a named feed or a tag after the name rules; a refusal is InvalidInput, a database error
// any other kind.
[[nodiscard]] core::Result<store::NamedFeed> save_feed_name(core::Database& db,
                                                            const std::optional<std::string>& id,
                                                            std::string_view name, std::uint64_t now_ms);
[[nodiscard]] core::Result<store::FeedTag> save_feed_tag(core::Database& db,
                                                         const std::optional<std::string>& id,
                                                         std::string_view name, std::string_view colour,
                                                         std::uint64_t now_ms);

}  // namespace talvick::pipelines::web
