/*
 * Keeps the messages that workflow steps post to feeds, and shows each feed in its own window.
 * FeedsHost::add_entry picks the feed, builds the entry and hands it to FeedStore, then passes the
 * resulting view to FeedWindows, which refreshes the feed's window or opens one. FeedStore guards
 * labels, feeds and preferences with one mutex, and FeedWindows guards its map of window labels
 * with another. Entries stay in memory; preferences go to a file. After workflows or labels
 * change, refresh_feeds and refresh_feed_windows bring the store and the open windows up to date.
 */
#include "pipelines/web/feeds.h"

#include <algorithm>
#include <fstream>

#include "core/diag.h"
#include "core/text.h"
#include "pipelines/engine/approvals_window.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/registry.h"
#include "pipelines/service/service.h"
#include "pipelines/store/template.h"
#include "pipelines/web/page.h"
#include "shell/app.h"

namespace talvick::pipelines::web {
namespace {

constexpr std::string_view kFeedStepType = "local.notify.feed";
constexpr std::string_view kTitleSuffix = " \u00b7 Talvick";

// open_feed_window puts ids into a page address without escaping them, so just letters, digits,
// "-" and "_" pass. The cast matters because isalnum is undefined for negative char values.
bool safe_id(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// Reads back what FeedKey::text writes: "@ab" is the named feed ab, and "w1:n2" is step n2 of
// workflow w1. The first colon splits, so a workflow id must not contain one.
std::optional<FeedKey> key_from_text(const std::string& text) {
  if (text.starts_with("@")) return named_feed_key(text.substr(1));
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return step_feed_key(text.substr(0, colon), text.substr(colon + 1));
}

std::string cut_chars(std::string_view text, std::size_t max) {
  // More than `max` characters: the first max − 1 and "…".
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += core::decode_utf8(text, i).second) ++count;
  if (count <= max) return std::string(text);
  // With max 120, a text of 121 characters becomes its first 119 and the ellipsis, 120 in all. A
  // max of 0 would wrap around here, so callers must pass at least 1.
  return truncate_chars(text, max - 1);
}

}  // namespace

// This form is the key in the preferences file and the query of the window's page. Changing it
// would orphan saved preferences unless key_from_text still read the old form.
std::string FeedKey::text() const {
  return feed_id ? "@" + *feed_id : workflow_id + ":" + node_id;
}
FeedKey step_feed_key(std::string workflow_id, std::string node_id) {
  return FeedKey{std::nullopt, std::move(workflow_id), std::move(node_id)};
}
FeedKey named_feed_key(std::string feed_id) { return FeedKey{std::move(feed_id), {}, {}}; }

core::OrderedJson feed_key_json(const FeedKey& key) {
  core::OrderedJson out = core::OrderedJson::object();
  if (key.named()) {
    out["kind"] = "named";
    out["feedId"] = *key.feed_id;
  } else {
    out["kind"] = "step";
    out["workflowId"] = key.workflow_id;
    out["nodeId"] = key.node_id;
  }
  return out;
}

// Reads the shape feed_key_json writes. The kind is read first because it decides which ids are
// required; a field that is absent and one that isn't a string give the same error.
core::Result<FeedKey> read_feed_key(const core::Json& json) {
  auto text = [&](const char* name) -> core::Result<std::string> {
    auto it = json.find(name);
    if (it == json.end() || !it->is_string()) {
      return core::fail(core::ErrorKind::InvalidInput, std::string("missing field `") + name + "`");
    }
    return it->get<std::string>();
  };
  if (!json.is_object()) return core::fail(core::ErrorKind::InvalidInput, "expected an object");
  const std::string kind = TRY(text("kind"));
  if (kind == "named") return named_feed_key(TRY(text("feedId")));
  if (kind == "step") return step_feed_key(TRY(text("workflowId")), TRY(text("nodeId")));
  return core::fail(core::ErrorKind::InvalidInput,
                    "unknown variant `" + kind + "`, expected `step` or `named`");
}

core::OrderedJson feed_tag_json(const store::FeedTag& tag) {
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = tag.id;
  out["name"] = tag.name;
  out["colour"] = tag.colour;
  out["createdAt"] = tag.created_at;
  return out;
}

// Each entry carries tag ids only, while the tags themselves are listed once at the end for the
// page to look up.
core::OrderedJson feed_view_json(const FeedView& view) {
  core::OrderedJson out = core::OrderedJson::object();
  out["title"] = view.title;
  out["prefs"] = {{"keep", view.prefs.keep}, {"bringToFront", view.prefs.bring_to_front}};
  core::OrderedJson entries = core::OrderedJson::array();
  for (const auto& e : view.entries) {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = e.id;
    j["atMs"] = e.at_ms;
    j["text"] = e.text;
    // An entry without a source gets null, so the field is present either way; the link below
    // works the same.
    j["source"] = e.source ? core::OrderedJson(*e.source) : core::OrderedJson();
    j["tags"] = e.tags;
    j["workflowId"] = e.workflow_id;
    j["pipeline"] = e.pipeline;
    j["link"] = e.link ? core::OrderedJson(*e.link) : core::OrderedJson();
    entries.push_back(std::move(j));
  }
  out["entries"] = std::move(entries);
  out["unseen"] = view.unseen;
  out["named"] = view.named;
  core::OrderedJson tags = core::OrderedJson::array();
  for (const auto& t : view.tags) tags.push_back(feed_tag_json(t));
  out["tags"] = std::move(tags);
  return out;
}

core::OrderedJson feed_summaries_json(const std::vector<FeedSummary>& list) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& s : list) {
    core::OrderedJson j = core::OrderedJson::object();
    j["key"] = feed_key_json(s.key);
    j["title"] = s.title;
    j["unseen"] = s.unseen;
    j["total"] = s.total;
    out.push_back(std::move(j));
  }
  return out;
}

// All or nothing: a missing file, broken JSON or a single bad entry gives an empty map, and then
// every feed has default preferences. Each value may be an object with "keep" and "bringToFront",
// or a pair such as [50, true].
std::map<std::string, FeedPrefs> read_feed_prefs_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last argument turns exceptions off; a parse error shows up as a discarded value instead.
  auto json = core::Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  std::map<std::string, FeedPrefs> out;
  for (const auto& [name, value] : json.items()) {
    FeedPrefs prefs;
    const core::Json* keep = nullptr;
    const core::Json* bring = nullptr;
    if (value.is_object()) {
      if (value.contains("keep")) keep = &value["keep"];
      if (value.contains("bringToFront")) bring = &value["bringToFront"];
    } else if (value.is_array() && value.size() == 2) {
      keep = &value[0];
      bring = &value[1];
    }
    // The unsigned check turns away -1 and 2.5, and the bound turns away 65536, so the cast to 16
    // bits below loses nothing. Zero is accepted and means the feed keeps no entries.
    if (!keep || !bring || !keep->is_number_unsigned() || keep->get<std::uint64_t>() > 65535 ||
        !bring->is_boolean())
      return {};
    prefs.keep = static_cast<std::uint16_t>(keep->get<std::uint64_t>());
    prefs.bring_to_front = bring->get<bool>();
    out[name] = prefs;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The store

FeedStore::FeedStore(std::optional<std::filesystem::path> prefs_file) : prefs_file_(std::move(prefs_file)) {
  // Without a file the store starts with defaults, and save_prefs_locked writes nothing.
  if (prefs_file_) prefs_ = read_feed_prefs_file(*prefs_file_);
}

// Replaces both label maps. They are built before the lock is taken, so readers wait just for the
// two moves and never see new feeds beside old tags.
void FeedStore::set_feed_labels(std::vector<store::NamedFeed> feeds, std::vector<store::FeedTag> tags) {
  std::map<std::string, store::NamedFeed> named;
  // The key is read before the assignment empties f, since std::move by itself moves nothing.
  for (auto& f : feeds) named[f.id] = std::move(f);
  std::map<std::string, store::FeedTag> tag_map;
  for (auto& t : tags) tag_map[t.id] = std::move(t);
  std::lock_guard guard(mutex_);
  named_ = std::move(named);
  tags_ = std::move(tag_map);
  labels_loaded_ = true;
}

// Loads the labels unless they are there already. The lock is let go before the database is read,
// so two callers may both load, and the later result stays.
void FeedStore::ensure_feed_labels(core::Database& db) {
  {
    std::lock_guard guard(mutex_);
    if (labels_loaded_) return;
  }
  auto feeds = store::load_feeds(db);
  auto tags = store::load_feed_tags(db);
  // If either load fails nothing is set, labels_loaded_ stays false and the next call tries again.
  if (feeds && tags) set_feed_labels(std::move(*feeds), std::move(*tags));
}

engine::FeedLabels FeedStore::feed_labels_lists() {
  engine::FeedLabels out;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [id, f] : named_) out.feeds.push_back(f);
    for (const auto& [id, t] : tags_) out.tags.push_back(t);
  }
  // Oldest first; the id settles equal times, so the order is the same on each call.
  auto by_time = [](const auto& a, const auto& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  };
  std::sort(out.feeds.begin(), out.feeds.end(), by_time);
  std::sort(out.tags.begin(), out.tags.end(), by_time);
  return out;
}

std::optional<std::set<std::string>> FeedStore::named_feed_ids() {
  std::lock_guard guard(mutex_);
  // No value means "not loaded yet", which differs from an empty set. feed_in_use would otherwise
  // take every named feed for deleted, and prune would drop its entries.
  if (!labels_loaded_) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& [id, f] : named_) ids.insert(id);
  return ids;
}

// Takes no lock: the caller must hold mutex_. A feed without saved preferences gets the defaults.
FeedPrefs FeedStore::prefs_of(const FeedKey& key) const {
  auto it = prefs_.find(key.text());
  return it == prefs_.end() ? FeedPrefs{} : it->second;
}

// A named feed shows its current label, so a rename takes effect without touching the stored feed.
// The stored title serves step feeds and named feeds whose label isn't known. The caller must hold
// mutex_.
std::string FeedStore::display_title(const FeedKey& key, const std::string& stored) const {
  if (key.named()) {
    if (auto it = named_.find(*key.feed_id); it != named_.end()) return it->second.name;
  }
  return stored;
}

// The caller must hold mutex_. The view is a full copy, so it can be used after the lock is gone.
FeedView FeedStore::view_locked(const FeedKey& key, const Feed& feed) const {
  FeedView view;
  view.title = display_title(key, feed.title);
  std::set<std::string> listed;
  for (const auto& e : feed.entries) {
    FeedEntry copy = e;
    // Drops tags that have been deleted, in the copy only. It must come before the loop below,
    // where tags_.at would throw for an unknown id.
    std::erase_if(copy.tags, [&](const std::string& id) { return !tags_.contains(id); });
    for (const auto& id : copy.tags) {
      // Each tag is listed once, in the order the entries, newest first, mention it.
      if (listed.insert(id).second) view.tags.push_back(tags_.at(id));
    }
    view.entries.push_back(std::move(copy));
  }
  view.unseen = feed.unseen;
  view.prefs = prefs_of(key);
  view.named = key.named();
  return view;
}

// Adds an entry at the front of its feed, creating the feed if needed, and returns the view after
// the change. Both are done under one lock, so the view includes this entry unless the feed keeps
// none.
FeedView FeedStore::add_feed_entry(const FeedKey& key, std::string title, FeedEntry entry) {
  entry.text = cut_chars(entry.text, 4000);
  if (entry.tags.size() > 5) entry.tags.resize(5);
  std::lock_guard guard(mutex_);
  // Ids count up across the whole store, not per feed.
  entry.id = ++last_entry_id_;
  const FeedPrefs prefs = prefs_of(key);
  Feed& feed = feeds_[key];
  feed.title = std::move(title);
  // The newest entry is at the front, so trimming from the back drops the oldest.
  feed.entries.push_front(std::move(entry));
  while (feed.entries.size() > prefs.keep) feed.entries.pop_back();
  // The unseen entries are the first ones in the list, so their number can't exceed its length.
  // With keep 3 and all 3 unseen, a new entry gives min(4, 3) = 3.
  feed.unseen = std::min<std::uint64_t>(feed.unseen + 1, feed.entries.size());
  return view_locked(key, feed);
}

std::optional<FeedView> FeedStore::feed_view(const FeedKey& key) {
  std::lock_guard guard(mutex_);
  auto it = feeds_.find(key);
  if (it == feeds_.end()) return std::nullopt;
  return view_locked(key, it->second);
}

// For windows whose feed may hold nothing yet. It answers with title and preferences and, unlike
// set_prefs, doesn't create the feed.
FeedView FeedStore::feed_view_or_empty(const FeedKey& key) {
  std::lock_guard guard(mutex_);
  auto it = feeds_.find(key);
  if (it != feeds_.end()) return view_locked(key, it->second);
  FeedView empty;
  empty.title = display_title(key, "");
  empty.prefs = prefs_of(key);
  empty.named = key.named();
  return empty;
}

void FeedStore::mark_feed_seen(const FeedKey& key) {
  std::lock_guard guard(mutex_);
  if (auto it = feeds_.find(key); it != feeds_.end()) it->second.unseen = 0;
}

std::vector<FeedSummary> FeedStore::feed_summaries() {
  std::vector<FeedSummary> out;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [key, feed] : feeds_) {
      // Skips feeds that were cleared, or that set_prefs created without entries.
      if (feed.entries.empty()) continue;
      out.push_back({key, display_title(key, feed.title), feed.unseen, feed.entries.size()});
    }
  }
  std::sort(out.begin(), out.end(), [](const FeedSummary& a, const FeedSummary& b) {
    // Two feeds may share a title, so the key's text settles their order.
    return a.title != b.title ? a.title < b.title : a.key.text() < b.key.text();
  });
  return out;
}

// The caller must hold mutex_. The text goes to a second file that is then renamed over the real
// one, so a write that fails partway leaves the old preferences in place.
void FeedStore::save_prefs_locked() const {
  if (!prefs_file_) return;
  core::OrderedJson json = core::OrderedJson::object();
  for (const auto& [name, p] : prefs_) json[name] = {{"keep", p.keep}, {"bringToFront", p.bring_to_front}};
  auto tmp = *prefs_file_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << json.dump(2);
    if (!out.good()) return;
  }
  // The block above has closed the stream, so the text is flushed before the rename. With an error
  // code the rename doesn't throw; if it fails, the new preferences still hold in memory.
  std::error_code ec;
  std::filesystem::rename(tmp, *prefs_file_, ec);
}

// Applies a new limit at once. With 10 entries, 8 of them unseen, a keep of 5 drops the five
// oldest and leaves 5 unseen.
FeedView FeedStore::set_prefs(const FeedKey& key, FeedPrefs prefs) {
  std::lock_guard guard(mutex_);
  prefs_[key.text()] = prefs;
  // Creates an empty feed for a key that has none, so there is something to return a view of.
  Feed& feed = feeds_[key];
  while (feed.entries.size() > prefs.keep) feed.entries.pop_back();
  feed.unseen = std::min<std::uint64_t>(feed.unseen, feed.entries.size());
  save_prefs_locked();
  return view_locked(key, feed);
}

// Without an entry id this empties the feed and returns true, even if there is no such feed. With
// one, it returns false when the feed or the entry isn't there.
bool FeedStore::clear(const FeedKey& key, std::optional<std::uint64_t> entry_id) {
  std::lock_guard guard(mutex_);
  auto it = feeds_.find(key);
  if (!entry_id) {
    if (it != feeds_.end()) {
      it->second.entries.clear();
      it->second.unseen = 0;
    }
    return true;
  }
  if (it == feeds_.end()) return false;
  auto& entries = it->second.entries;
  auto found = std::find_if(entries.begin(), entries.end(), [&](const FeedEntry& e) { return e.id == *entry_id; });
  if (found == entries.end()) return false;
  // Worked out before the erase, which makes the iterator invalid.
  const auto position = static_cast<std::uint64_t>(found - entries.begin());
  entries.erase(found);
  // The first `unseen` entries are the unseen ones. With 2 unseen, removing position 1 leaves 1,
  // while removing position 2 leaves the count alone.
  if (position < it->second.unseen) --it->second.unseen;
  return true;
}

// No value means the entry is gone; an empty string means it is there but has no link.
std::optional<std::string> FeedStore::entry_link(const FeedKey& key, std::uint64_t entry_id) {
  std::lock_guard guard(mutex_);
  auto it = feeds_.find(key);
  if (it == feeds_.end()) return std::nullopt;
  for (const auto& e : it->second.entries) {
    if (e.id == entry_id) return e.link.value_or("");
  }
  return std::nullopt;
}

// A step's own feed is in use while its workflow still has that node as a feed step, even if the
// step now posts to a named feed. A named feed needs both a known label and at least one feed
// step, in any workflow, whose config names it.
bool feed_in_use(const std::vector<store::Workflow>& workflows,
                 const std::optional<std::set<std::string>>& named_ids, const FeedKey& key) {
  if (!key.named()) {
    for (const auto& w : workflows) {
      if (w.id != key.workflow_id) continue;
      for (const auto& n : w.nodes) {
        if (n.id == key.node_id && n.type_id == kFeedStepType) return true;
      }
    }
    return false;
  }
  // Skipped while the labels aren't loaded; the steps alone decide then.
  if (named_ids && !named_ids->contains(*key.feed_id)) return false;
  for (const auto& w : workflows) {
    for (const auto& n : w.nodes) {
      if (n.type_id != kFeedStepType) continue;
      std::string feed;
      if (n.config.is_object()) {
        auto it = n.config.find("feed");
        if (it != n.config.end() && it->is_string()) feed = it->get<std::string>();
      }
      if (feed == *key.feed_id) return true;
    }
  }
  return false;
}

// Drops the feeds and preferences that no workflow uses. The returned keys cover removed feeds
// only, not keys that had just preferences.
std::vector<FeedKey> FeedStore::prune(const std::vector<store::Workflow>& workflows) {
  // Fetched before the lock below, because named_feed_ids takes mutex_ itself.
  const auto ids = named_feed_ids();
  std::vector<FeedKey> removed;
  std::lock_guard guard(mutex_);
  for (auto it = feeds_.begin(); it != feeds_.end();) {
    if (!feed_in_use(workflows, ids, it->first)) {
      removed.push_back(it->first);
      it = feeds_.erase(it);
    } else {
      ++it;
    }
  }
  bool prefs_changed = false;
  // Preferences need their own pass, since those read from the file may belong to feeds without
  // entries.
  for (auto it = prefs_.begin(); it != prefs_.end();) {
    auto key = key_from_text(it->first);
    // A name that can't be read as a key is kept rather than guessed at.
    if (key && !feed_in_use(workflows, ids, *key)) {
      it = prefs_.erase(it);
      prefs_changed = true;
    } else {
      ++it;
    }
  }
  if (prefs_changed) save_prefs_locked();
  std::sort(removed.begin(), removed.end(), [](const FeedKey& a, const FeedKey& b) { return a.text() < b.text(); });
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Entries from the step

std::vector<std::string> upstream_triggers(const store::Workflow& workflow, const std::string& node_id) {
  std::vector<std::string> out;
  // Searches forward along the edges from each trigger in turn, so the result follows the order of
  // the workflow's nodes.
  for (const auto& trigger : workflow.nodes) {
    if (trigger.kind != store::NodeKind::Trigger) continue;
    // A node enters the queue once, so a loop in the workflow can't keep the search running.
    std::set<std::string> visited{trigger.id};
    std::deque<std::string> queue{trigger.id};
    bool reached = trigger.id == node_id;
    while (!queue.empty() && !reached) {
      const std::string at = queue.front();
      queue.pop_front();
      for (const auto& e : workflow.edges) {
        if (e.from_node != at || !visited.insert(e.to_node).second) continue;
        if (e.to_node == node_id) reached = true;
        queue.push_back(e.to_node);
      }
    }
    if (reached) out.push_back(trigger.id);
  }
  return out;
}

namespace {

std::string trigger_label(const store::Workflow& workflow, const std::string& trigger_id,
                          const engine::FeedsService::Entry& entry) {
  const store::Node* node = nullptr;
  for (const auto& n : workflow.nodes) {
    if (n.id == trigger_id) node = &n;
  }
  if (!node) return {};
  // A type the registry doesn't know is shown by its type id.
  const auto* type = registry::find_type(registry::node_registry(), node->type_id);
  const std::string name = type ? std::string(type->name) : node->type_id;
  std::optional<std::string> email;
  if (node->account_ref && entry.account_name) {
    email = entry.account_name(*node->account_ref);
    // An empty account name counts as none, so no label ends in a bare separator.
    if (email && email->empty()) email.reset();
  }
  static constexpr std::pair<std::string_view, std::string_view> kPhrases[] = {
      {"mail.trigger.new_email", "New email received by"},
      {"gmail.trigger.new_email", "New Gmail received by"},
      {"outlook.trigger.new_email", "New Outlook email received by"},
      {"fastmail.trigger.new_email", "New Fastmail email received by"}};
  // With an account, the four mail triggers get a phrase ending in its name; other types get their
  // own name, a dot and the account.
  if (email) {
    for (auto [type_id, phrase] : kPhrases) {
      if (node->type_id == type_id) return std::string(phrase) + " " + *email;
    }
    return name + " \u00b7 " + *email;
  }
  return name;
}

}  // namespace

// Turns a step's output into a feed entry: chooses the feed, then the source, title and tags,
// stores the entry and last shows it.
void FeedsHost::add_entry(Entry in) {
  const engine::FeedLabels labels = feeds_->feed_labels_lists();
  const auto& workflow = in.workflow;
  // The step's own feed is the default. If the chosen named feed no longer exists the loop finds
  // no match, and the entry still lands here.
  FeedKey key = step_feed_key(in.run.workflow_id, in.step_id);
  std::string named_name;
  if (!in.settings.feed.empty()) {
    for (const auto& f : labels.feeds) {
      if (f.id == in.settings.feed) {
        key = named_feed_key(f.id);
        named_name = f.name;
      }
    }
  }
  FeedEntry entry;
  entry.at_ms = in.entry.value("atMs", std::int64_t{0});
  entry.text = in.entry.value("text", std::string());
  if (auto link = in.entry.find("link"); link != in.entry.end() && link->is_string()) {
    entry.link = link->get<std::string>();
  }
  const auto triggers = upstream_triggers(workflow, in.step_id);
  // The source is given where it tells entries apart: in a named feed, or when two or more
  // triggers lead to this step.
  if (!in.run.trigger_node_id.empty() && (key.named() || triggers.size() >= 2)) {
    entry.source = trigger_label(workflow, in.run.trigger_node_id, in);
  }
  std::string title;
  if (key.named()) {
    title = named_name;
  } else {
    // The title comes from the first of these that isn't empty: the step's template filled in with
    // this item, the triggers' labels joined by " and ", the workflow's name. It is made anew for
    // each entry, so the feed takes the title of its latest one.
    title = std::string(core::trim(store::render_template(in.settings.title, in.item)));
    if (title.empty() && !triggers.empty()) {
      for (const auto& t : triggers) {
        if (!title.empty()) title += " and ";
        title += trigger_label(workflow, t, in);
      }
    }
    if (title.empty()) title = workflow.name;
    title = cut_chars(title, 120);
  }
  entry.workflow_id = in.run.workflow_id;
  entry.pipeline = workflow.name;
  // Unknown tags are dropped before the store cuts the list to five, so deleted ones don't use up
  // places.
  for (const auto& id : in.settings.tag_ids) {
    if (std::any_of(labels.tags.begin(), labels.tags.end(), [&](const auto& t) { return t.id == id; }))
      entry.tags.push_back(id);
  }
  // Stored before any window is involved, so the entry is kept even if no window can open.
  const FeedView view = feeds_->add_feed_entry(key, std::move(title), std::move(entry));
  if (windows_) windows_->show_feed_window(key, view);
}

// ---------------------------------------------------------------------------------------------
// Windows

std::optional<std::string> FeedWindows::open_window_label(const FeedKey& key) {
  std::lock_guard guard(labels_mutex_);
  for (const auto& [label, k] : labels_) {
    if (k == key) return label;
  }
  return std::nullopt;
}

// Checks and reserves under one lock, so two entries arriving together can't open two windows for
// one feed. No value means the feed has a label already, its window open or still on the way.
std::optional<std::string> FeedWindows::claim_feed_window_label(const FeedKey& key) {
  std::lock_guard guard(labels_mutex_);
  for (const auto& [label, k] : labels_) {
    if (k == key) return std::nullopt;
  }
  const std::string label = "feed-" + std::to_string(next_label_.fetch_add(1));
  labels_[label] = key;
  return label;
}

// Must run when a window is destroyed or fails to open; while the label stays, its feed can't get
// a new window.
void FeedWindows::release_feed_window_label(const std::string& label) {
  std::lock_guard guard(labels_mutex_);
  labels_.erase(label);
}

core::Result<FeedKey> FeedWindows::window_feed_key(std::string_view label) {
  std::lock_guard guard(labels_mutex_);
  auto it = labels_.find(std::string(label));
  if (it == labels_.end()) return core::fail(core::ErrorKind::NotFound, "This window doesn't show a feed.");
  return it->second;
}

// Returns a copy, so callers can loop over it while calling methods that take the lock.
std::vector<std::pair<std::string, FeedKey>> FeedWindows::labels() {
  std::lock_guard guard(labels_mutex_);
  return {labels_.begin(), labels_.end()};
}

void FeedWindows::emit_feed_entry(const std::string& label, const FeedView& view) {
  if (app_) app_->emit("pipelines_feed_entry", core::Json(feed_view_json(view)), shell::EventTarget::window(label));
}

void FeedWindows::emit_feeds_changed() {
  if (app_) app_->emit("pipelines_feeds", core::Json(feed_summaries_json(feeds_->feed_summaries())), shell::EventTarget::all());
}

void FeedWindows::show_feed_window(const FeedKey& key, const FeedView& view) {
  if (!app_) return;
  // A label without a window means one is still being opened. That case falls through, and the
  // claim below then gives nothing.
  if (auto label = open_window_label(key); label && app_->has_window(*label)) {
    auto state = app_->window_state(*label);
    // A focused window counts as read. This comes before the view is fetched again, so the view
    // sent has no unseen entries.
    if (state && state->focused) feeds_->mark_feed_seen(key);
    FeedView shown = feeds_->feed_view(key).value_or(view);
    emit_feeds_changed();
    emit_feed_entry(*label, shown);
    app_->set_window_title(*label, shown.title + std::string(kTitleSuffix));
    if (view.prefs.bring_to_front) engine::bring_window_to_front(*app_, *label);
    return;
  }
  emit_feeds_changed();
  auto label = claim_feed_window_label(key);
  if (!label) return;
  // Runs later, so it captures copies: key and view are references that may be gone by then.
  app_->post([this, label = *label, key, title = view.title, bring = view.prefs.bring_to_front] {
    // A failure is on the diagnostics line already; the entry stays in the feed.
    (void)open_feed_window(label, key, title, bring);
  });
}

// The label must have been claimed already. Each failing path gives it back, so a later entry can
// try again.
core::Status FeedWindows::open_feed_window(const std::string& label, const FeedKey& key,
                                           const std::string& title, bool bring) {
  const bool safe = key.named() ? safe_id(*key.feed_id) : safe_id(key.workflow_id) && safe_id(key.node_id);
  if (!safe) {
    core::diag("pipelines: ", "a feed with odd ids can't open a window");
    release_feed_window_label(label);
    return core::fail(core::ErrorKind::InvalidInput, "Couldn't open the feed's window: its ids can't name one.");
  }
  std::size_t n = 0;
  {
    std::lock_guard guard(labels_mutex_);
    n = labels_.size();
  }
  // Shifts each further window by 28, up to eight steps. The count includes this window's own
  // label: the first gets 0, the third 56, and from the ninth on it stays at 224. The check for 0
  // keeps the unsigned subtraction from wrapping.
  const double offset = 28.0 * static_cast<double>(std::min<std::size_t>(n == 0 ? 0 : n - 1, 8));
  shell::WindowSettings w;
  w.label = label;
  w.page = "index.html?feed=" + key.text();
  w.title = title + std::string(kTitleSuffix);
  w.inner_size = {440, 560};
  w.min_inner_size = shell::LogicalSize{320, 260};
  w.background = shell::Rgba{6, 18, 31, 255};
  w.focus = bring;
  // The approvals window's placement beside the main window: its right edge 24 px inside the
  // main window's, 48 px below its top.
  w.position = engine::position_beside_main(*app_, offset);
  if (auto built = app_->create_window(w); !built) {
    core::diag("pipelines: ", "couldn't open a feed window: " + built.error().message);
    release_feed_window_label(label);
    return core::fail(built.error().kind, "Couldn't open the feed's window: " + built.error().message);
  }
  if (bring) engine::raise_without_focus(*app_, label);
  return {};
}

// Closing the main window takes the feed and approvals windows with it. For a feed window, being
// destroyed frees its label, and gaining focus marks the feed as seen.
void FeedWindows::on_window_event(const std::string& label, bool destroyed, bool focused) {
  if (label == "main") {
    if (destroyed && app_) {
      for (const auto& other : app_->window_labels()) {
        if (other.starts_with("feed-") || other == "approvals") app_->destroy_window(other);
      }
    }
    return;
  }
  if (!label.starts_with("feed-")) return;
  if (destroyed) {
    release_feed_window_label(label);
    return;
  }
  if (!focused) return;
  auto key = window_feed_key(label);
  if (!key) return;
  feeds_->mark_feed_seen(*key);
  // Sent after marking, so the window and the summaries both show nothing unseen.
  if (auto view = feeds_->feed_view(*key)) emit_feed_entry(label, *view);
  emit_feeds_changed();
}

void refresh_feeds(FeedWindows& windows, const core::Result<std::vector<store::Workflow>>& workflows) {
  // A failed load must not pass for "no workflows", which would prune every feed.
  if (!workflows) return;
  std::vector<FeedKey> gone = windows.feeds().prune(*workflows);
  const auto ids = windows.feeds().named_feed_ids();
  // A window can show a feed that has no stored entries, which prune doesn't report, so open
  // windows are checked as well. The search keeps a key from being listed twice.
  for (const auto& [label, key] : windows.labels()) {
    if (!feed_in_use(*workflows, ids, key) && std::find(gone.begin(), gone.end(), key) == gone.end())
      gone.push_back(key);
  }
  if (gone.empty()) return;
  if (shell::App* app = windows.app()) {
    for (const auto& key : gone) {
      auto label = windows.open_window_label(key);
      // The label isn't released here; on_window_event does that once the window is destroyed.
      if (label && app->has_window(*label)) app->close_window(*label);
    }
  }
  windows.emit_feeds_changed();
}

core::Status refresh_feed_windows(FeedWindows& windows, core::Database& db) {
  auto feeds = TRY(store::load_feeds(db));
  auto tags = TRY(store::load_feed_tags(db));
  // Has to come before the views are built, because they take titles and tags from the store. If a
  // later load fails, the store has the new labels but the windows haven't been told.
  windows.feeds().set_feed_labels(feeds, tags);
  auto workflows = TRY(store::load_workflows(db));
  auto usage = TRY(service::feed_usage(workflows, db));
  if (shell::App* app = windows.app()) {
    service::emit_feed_labels(*app, usage);
    for (const auto& [label, key] : windows.labels()) {
      if (!app->has_window(label)) continue;
      // An open window may belong to a feed without entries, and its title must follow a rename
      // too.
      const FeedView view = windows.feeds().feed_view_or_empty(key);
      windows.emit_feed_entry(label, view);
      app->set_window_title(label, view.title + std::string(kTitleSuffix));
    }
  }
  windows.emit_feeds_changed();
  return {};
}

}  // namespace talvick::pipelines::web
