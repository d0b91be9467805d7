/*
 * Finds new images and moved tags by comparing a source's listing with a position remembered in
 * the host as JSON text. A poll reads that position, starts afresh if the settings changed, lists
 * the images, goes through them from oldest to newest, and saves the updated position before
 * returning items. The first successful check only learns what is there; later ones report
 * differences. latest_image_run shares the listing, matching and item building but keeps no
 * memory. The tag lists in the position must stay sorted by name, because lookups use binary
 * search.
 */
#include "pipelines/nodes/containers/images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::containers {

namespace {

// The remembered digests of one tag, found by name in a list kept sorted by name.
template <class V>
V* find_tag(std::vector<std::pair<std::string, V>>& list, const std::string& tag) {
  auto it = std::lower_bound(list.begin(), list.end(), tag,
                             [](const auto& entry, const std::string& t) { return entry.first < t; });
  return it != list.end() && it->first == tag ? &it->second : nullptr;
}
// Inserts a missing tag at its sorted place, which keeps find_tag working. The reference holds
// only until the next insertion into the same list.
template <class V>
V& ensure_tag(std::vector<std::pair<std::string, V>>& list, const std::string& tag) {
  auto it = std::lower_bound(list.begin(), list.end(), tag,
                             [](const auto& entry, const std::string& t) { return entry.first < t; });
  if (it == list.end() || it->first != tag) it = list.insert(it, {tag, V{}});
  return it->second;
}

// May leave part of the list in out when it returns false, so callers drop the whole result then.
bool read_text_list(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const auto& e : value) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Names what a position was built for, such as "ghcr|acme/api|latest". A change in any of the
// three parts makes poll discard the old position.
std::string watch_text(const ImageSource& source, const Json& settings, WatchKind kind) {
  return std::string(source.key) + "|" + source.repository_label(settings) + "|" + read_tag_pattern(settings, kind);
}

// Follows the record's own tag order, so an image with several matching tags is still reported
// once, under the first of them.
std::optional<std::string> first_matching_tag(const ImageRecord& record, std::string_view pattern) {
  for (const auto& tag : record.tags) {
    if (registry::matches_any_pattern(pattern, tag)) return tag;
  }
  return std::nullopt;
}

}  // namespace

// Refuses the whole text if a known member has the wrong type or a member is repeated; unknown
// members are ignored and missing ones keep their defaults. Poll treats a refusal like having no
// memory.
std::optional<ImagePos> read_image_pos(std::string_view text) {
  auto parsed = core::parse_json(text, core::JsonReadOptions{core::DuplicateMembers::Refused});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ImagePos pos;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "watch") {
      if (!value.is_string()) return std::nullopt;
      pos.watch = value.get<std::string>();
    } else if (key == "started") {
      if (!value.is_boolean()) return std::nullopt;
      pos.started = value.get<bool>();
    } else if (key == "seen") {
      if (!read_text_list(value, pos.seen)) return std::nullopt;
    } else if (key == "tags") {
      if (!value.is_object()) return std::nullopt;
      for (const auto& [tag, digest] : value.items()) {
        if (!digest.is_string()) return std::nullopt;
        pos.tags.emplace_back(tag, digest.get<std::string>());
      }
    } else if (key == "past") {
      if (!value.is_object()) return std::nullopt;
      for (const auto& [tag, digests] : value.items()) {
        std::vector<std::string> list;
        if (!read_text_list(digests, list)) return std::nullopt;
        pos.past.emplace_back(tag, std::move(list));
      }
    } else if (key == "scratch") {
      // Taken in whatever shape it has, so a source has to check its scratch before reading from
      // it.
      pos.scratch = value;
    }
  }
  // Json objects iterate in key order, so both lists come sorted.
  return pos;
}

// The counterpart of read_image_pos: member names and types must match there, or stored positions
// are refused and the next poll only learns again.
std::string image_pos_text(const ImagePos& pos) {
  core::OrderedJson out = core::OrderedJson::object();
  out["watch"] = pos.watch;
  out["started"] = pos.started;
  out["seen"] = pos.seen;
  core::OrderedJson tags = core::OrderedJson::object();
  for (const auto& [tag, digest] : pos.tags) tags[tag] = digest;
  out["tags"] = std::move(tags);
  core::OrderedJson past = core::OrderedJson::object();
  for (const auto& [tag, digests] : pos.past) past[tag] = digests;
  out["past"] = std::move(past);
  // Goes through text because the scratch is a Json while the output is the separate ordered type.
  out["scratch"] = core::OrderedJson::parse(core::to_json_text(pos.scratch));
  return core::to_json_text(out);
}

// The two watch kinds keep their pattern under different setting names. A missing or non-text
// setting reads as empty.
std::string read_tag_pattern(const Json& settings, WatchKind kind) {
  const char* key = kind == WatchKind::NewImage ? "tags" : "tag";
  if (!settings.is_object()) return "";
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return "";
  return std::string(core::trim_white_space(it->get_ref<const std::string&>()));
}

// Gives the names when the pattern is a plain list a source can filter by: "v1; latest," gives
// "v1" and "latest". A wildcard, no names or more than 10 gives nothing; the source then gets no
// filter, and the callers' own pattern matching does the narrowing.
std::optional<std::vector<std::string>> exact_tag_list(std::string_view pattern) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed without a separator behind it.
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == ',' || pattern[i] == ';') {
      const auto piece = core::trim_white_space(pattern.substr(start, i - start));
      if (!piece.empty()) names.emplace_back(piece);
      start = i + 1;
    }
  }
  if (names.empty() || names.size() > 10) return std::nullopt;
  for (const auto& n : names) {
    if (n.find_first_of("*?") != std::string::npos) return std::nullopt;
  }
  return names;
}

// Adds the tag problem to those of the source's own check, so the user sees both at once. It reads
// the setting used for moved tags.
std::vector<std::string> check_tag_setting(const Json& settings,
                                           const std::function<std::vector<std::string>(const Json&)>& check) {
  std::vector<std::string> problems = check(settings);
  if (read_tag_pattern(settings, WatchKind::TagMoved).empty()) problems.emplace_back("Tag is empty");
  return problems;
}

// Uses decimal units. Kilobytes are rounded to whole numbers and never fall below 1: 0 bytes give
// "1 kB", 1,500 give "2 kB", and 1,234,567 give "1.2 MB".
std::string size_text(std::uint64_t bytes) {
  char buf[64];
  if (bytes < 1'000'000) {
    const auto kb = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(bytes / 1000.0)));
    return std::to_string(kb) + " kB";
  }
  if (bytes < 1'000'000'000) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
  }
  return buf;
}

// Takes up to 12 characters after the colon, or from the start if there is none; a shorter digest
// stays whole.
std::string short_digest(std::string_view digest) {
  const auto colon = digest.find(':');
  const auto rest = colon == std::string_view::npos ? digest : digest.substr(colon + 1);
  return std::string(rest.substr(0, 12));
}

// Reads through event.record, so the records must outlive this call. Values the source didn't give
// become null rather than being left out.
Json image_event_item(const ImageSource& source, const Json& settings, const ImageEvent& event, WatchKind kind,
                      bool with_new_tag) {
  const ImageRecord& r = *event.record;
  const std::string label = source.repository_label(settings);
  const std::string shorter = short_digest(r.digest);
  // A move back reads like "acme/api:latest → aaaaaaa (was bbbbbbb), rolled back".
  std::string text = label + ":" + event.tag + " → " + shorter;
  if (event.previous) text += " (was " + short_digest(*event.previous) + ")";
  if (event.rolled_back) text += ", rolled back";
  // "image" names the tag, which can move later, while "pull" names the digest and so keeps
  // pointing at this very image.
  Json item = {
      {"registry", source.display_name},
      {"service", source.key},
      {"repository", label},
      {"tag", event.tag},
      {"tags", r.tags},
      {"digest", r.digest},
      {"shortDigest", shorter},
      {"previousDigest", event.previous ? Json(*event.previous) : Json()},
      {"previousShort", event.previous ? Json(short_digest(*event.previous)) : Json()},
      {"rolledBack", event.rolled_back},
      {"pushedAt", r.pushed_at ? Json(*r.pushed_at) : Json()},
      {"size", r.size ? Json(*r.size) : Json()},
      {"sizeText", r.size ? Json(size_text(*r.size)) : Json()},
      {"platforms", r.platforms},
      {"image", r.pull_name + ":" + event.tag},
      {"pull", r.pull_name + "@" + r.digest},
      {"link", r.link.empty() ? Json() : Json(r.link)},
      {"text", text},
  };
  if (kind == WatchKind::TagMoved && with_new_tag) item["newTag"] = event.new_tag;
  return item;
}

// Account "gh-1" on node "n1" gives "containers/n1/gh-1", so switching the account starts a
// separate memory. Without an account the last part is empty.
std::string image_memory_key(std::string_view node_key, const std::optional<std::string>& account) {
  return "containers/" + std::string(node_key) + "/" + account.value_or("");
}

// Members are initialised in the order of their declaration, so memory_key_ has to be declared
// before account_; otherwise the key would be built from an account already moved away.
ImageWatch::ImageWatch(const ImageSource& source, WatchKind kind, Json settings, const std::string& node_key,
                       std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : source_(source),
      kind_(kind),
      settings_(std::move(settings)),
      memory_key_(image_memory_key(node_key, account)),
      account_(std::move(account)),
      host_(std::move(host)) {}

std::optional<std::uint64_t> ImageWatch::retry_at() {
  if (backing_off_) return retry_time_;
  return std::nullopt;
}

// Works on a local copy of the position and saves it both after a failed listing and after a
// successful one.
engine::TriggerItems ImageWatch::poll(std::uint64_t now_ms) {
  // Until the wait is over, the earlier error is repeated without calling the source.
  if (backing_off_ && now_ms < retry_time_) return core::fail(last_error_);
  backing_off_ = false;
  const std::string pattern = read_tag_pattern(settings_, kind_);
  const std::string watch = watch_text(source_, settings_, kind_);

  ImagePos pos;
  if (auto stored = host_->read_cursor(memory_key_)) {
    if (auto read = read_image_pos(*stored); read && read->watch == watch) pos = std::move(*read);
  }
  // Starting afresh also drops the source's scratch, so a path found for another repository isn't
  // used for this one.
  if (pos.watch != watch) {
    pos = ImagePos{};
    pos.watch = watch;
  }
  std::optional<std::vector<std::string>> exact;
  // Only a moved-tag watch passes exact names down; a new-image watch lets the source list without
  // a filter.
  if (kind_ == WatchKind::TagMoved) exact = exact_tag_list(pattern);

  auto listed = source_.list_images(*host_, account_, settings_, exact, pos.scratch);
  if (!listed) {
    // Saved even on failure because the source may have changed its scratch, for example cleared a
    // path that gave 404. Digests and tags are still as they were.
    host_->save_trigger_position(memory_key_, image_pos_text(pos));
    const engine::ApiError& e = listed.error();
    if (e.status == 429) {
      // Waits one minute unless the error names a time, which is held between one second and 24
      // hours. Other errors set no wait.
      std::uint64_t wait = 60'000;
      if (e.kind == engine::ApiErrorKind::Wait) wait = std::clamp<std::uint64_t>(e.wait_ms, 1'000, 86'400'000);
      backing_off_ = true;
      retry_time_ = now_ms + wait;
      last_error_ = std::string(source_.display_name) + " asked Talvick to slow down: " + e.message;
      return core::fail(last_error_);
    }
    return core::fail(e.message);
  }
  std::vector<ImageRecord>& records = *listed;
  // Oldest first, with undated images ahead of dated ones and ties in the source's order. The
  // limits below drop from the front, so this order is what makes them keep the newest. Times are
  // compared as text.
  std::stable_sort(records.begin(), records.end(), [](const ImageRecord& a, const ImageRecord& b) {
    if (!a.pushed_at) return b.pushed_at.has_value();
    return b.pushed_at && *a.pushed_at < *b.pushed_at;
  });

  // Events point into records, so that list mustn't be changed or reordered until the items are
  // built.
  std::vector<ImageEvent> events;
  for (const ImageRecord& record : records) {
    if (kind_ == WatchKind::NewImage) {
      const auto tag = first_matching_tag(record, pattern);
      if (!tag) continue;
      if (std::find(pos.seen.begin(), pos.seen.end(), record.digest) != pos.seen.end()) continue;
      // On the first check the digest is remembered without an event, so images already there
      // aren't reported as new.
      if (pos.started) events.push_back({&record, *tag, std::nullopt, false, false});
      pos.seen.push_back(record.digest);
      if (pos.seen.size() > kMostSeenDigests) {
        pos.seen.erase(pos.seen.begin(), pos.seen.begin() + static_cast<std::ptrdiff_t>(pos.seen.size() - kMostSeenDigests));
      }
      continue;
    }
    for (const auto& tag : record.tags) {
      if (!registry::matches_any_pattern(pattern, tag)) continue;
      std::optional<std::string> previous;
      if (auto* d = find_tag(pos.tags, tag)) previous = *d;
      // A tag not seen before has no previous digest, which never equals the record's, so it goes
      // on and counts as new.
      if (previous == record.digest) continue;
      if (pos.started) {
        bool rolled = false;
        // Has to be asked before the history below is updated, since that step removes the current
        // digest from it.
        if (auto* past = find_tag(pos.past, tag)) {
          rolled = std::find(past->begin(), past->end(), record.digest) != past->end();
        }
        events.push_back({&record, tag, previous, rolled, !previous.has_value()});
      }
      if (previous) {
        auto& past = ensure_tag(pos.past, tag);
        // Keeps the history free of duplicates and of the current digest. Moving from A to B
        // leaves [A]; moving back to A finds it there, reports a rollback and leaves [B].
        std::erase_if(past, [&](const std::string& d) { return d == *previous || d == record.digest; });
        past.push_back(*previous);
        if (past.size() > kMostPastDigests) past.erase(past.begin());
      }
      ensure_tag(pos.tags, tag) = record.digest;
    }
  }
  // Set even when nothing was listed, so the first image to appear in an empty repository is
  // reported.
  pos.started = true;
  // Keeps the newest events. The dropped ones are already in the position, so later checks won't
  // bring them up.
  if (events.size() > kMostItemsPerCheck) {
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - kMostItemsPerCheck));
  }
  std::vector<Json> items;
  items.reserve(events.size());
  for (const auto& e : events) items.push_back(image_event_item(source_, settings_, e, kind_, true));
  host_->save_trigger_position(memory_key_, image_pos_text(pos));
  return items;
}

// Passes a given input straight through; with none, it picks the newest matching image as it
// stands now, with a throwaway scratch and no stored position.
registry::StepOutcome latest_image_run(const registry::StepContext& context, const Json& settings, const Json& input,
                                       const ImageSource& source, WatchKind kind) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  const std::string pattern = read_tag_pattern(settings, kind);
  std::optional<std::vector<std::string>> exact;
  if (kind == WatchKind::TagMoved) exact = exact_tag_list(pattern);
  Json scratch;
  auto listed = source.list_images(engine::pipeline_host(context), context.account, settings, exact, scratch);
  if (!listed) return registry::StepFailed{engine::step_error_from_api(listed.error())};
  auto& records = *listed;
  // Newest first with undated images last, the reverse of poll, so the first match is the one
  // wanted.
  std::stable_sort(records.begin(), records.end(), [](const ImageRecord& a, const ImageRecord& b) {
    if (!b.pushed_at) return a.pushed_at.has_value();
    return a.pushed_at && *a.pushed_at > *b.pushed_at;
  });
  for (const auto& record : records) {
    if (auto tag = first_matching_tag(record, pattern)) {
      // There is nothing to compare with here, so the item has no previous digest and leaves out
      // "newTag".
      return registry::StepOutput{image_event_item(source, settings, {&record, *tag, std::nullopt, false, false}, kind,
                                                   false),
                                  std::nullopt};
    }
  }
  // Finding no match is marked as not retryable, whereas a failed listing above takes its error
  // from the API's answer.
  return registry::StepFailed{registry::not_retryable(kind == WatchKind::NewImage
                                                          ? "No tagged image here matches these settings yet."
                                                          : "No tag here matches that yet.")};
}

}  // namespace talvick::pipelines::nodes::containers
