// The feeds port: where a feed-window step's entry comes from and goes, the feed names and
// tags, and the service that the feed windows offer the host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "pipelines/engine/port_basics.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

// Which run a feed entry comes from.
struct FeedRunIdentity {
  std::string run_id;
  std::string workflow_id;
  std::string trigger_node_id;  // the node of the trigger that started the run; empty by hand
};
// The feed settings of a "Show in a feed window" step.
struct FeedStepSettings {
  std::string feed;   // the named feed chosen, or empty: the step's own feed
  std::string title;  // the title setting
  std::vector<std::string> tag_ids;
};
struct FeedLabels {
  std::vector<store::NamedFeed> feeds;
  std::vector<store::FeedTag> tags;
  friend bool operator==(const FeedLabels&, const FeedLabels&) = default;
};
// Where an entry goes: a named feed by id, or the step's own feed.
struct FeedTarget {
  std::optional<std::string> named_feed_id;
  std::string workflow_id;
  std::string step_id;
  friend bool operator==(const FeedTarget&, const FeedTarget&) = default;
};

// What the feed windows offer the host.
class FeedsService {
 public:
  virtual ~FeedsService() = default;
  // Reads the named feeds and feed tags from the database the first time (the store lock is
  // held by the caller).
  virtual void ensure_loaded(core::Database& db) = 0;
  [[nodiscard]] virtual FeedLabels labels() = 0;
  // Completes the entry (its title, the pipeline's id and name, the listed fields) and appends
  // it to the target feed, then tells open feed windows.
  struct Entry {
    FeedRunIdentity run;
    const store::Workflow& workflow;
    std::string step_id;
    const FeedStepSettings& settings;
    const Json& item;
    Json entry;
    FeedTarget target;
    // The name of an account for a title; none when unknown or while live events aren't set.
    std::function<std::optional<std::string>(const std::string& account_id)> account_name;
  };
  virtual void add_entry(Entry entry) = 0;
};

}  // namespace talvick::pipelines::engine
