/*
 * Polls web pages and feeds, turns what changed into trigger items, and serves one-off runs and
 * settings checks for the same two triggers. A poll passes the gate, reads the stored cursor,
 * fetches with its validators, lets settle_unless_good deal with errors and unchanged answers,
 * then compares the content with the cursor and saves a new one. What was seen lives in the host's
 * cursor, under a key derived from the trigger key and settings; timing lives in the poller's
 * state_. The one-off runs share the fetching but neither read nor write a cursor.
 */
#include "pipelines/nodes/web/triggers.h"

#include <algorithm>
#include <utility>
#include <unordered_set>

#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/web/ascii.h"
#include "pipelines/web/css.h"

namespace talvick::pipelines::nodes::web {

namespace pw = pipelines::web;

namespace {

constexpr std::uint64_t kPageDefaultMinutes = kPageCheckDefaultMinutes;
constexpr std::uint64_t kFeedDefaultMinutes = kFeedCheckDefaultMinutes;
// Limits only the text kept in the cursor. The hash is taken over the whole fetched text, so a
// change past this point is still noticed.
constexpr std::size_t kCursorTextChars = 20'000;

// The returned function holds a reference to the host, so it must not outlive it. The callers here
// use it within a single fetch call while the host is alive.
pw::FetchFunction host_fetch(engine::PipelineHost& host) {
  return [&host](engine::WebRequest request) { return host.run_async_request(std::move(request)); };
}

// Absent text and text that doesn't parse give the same empty result, so an unreadable cursor is
// treated as if nothing had been stored.
std::optional<Json> parse_stored(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = core::parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string string_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Every run of ASCII digits becomes one "#".
std::string mask_digit_runs(std::string_view text) {
  // "Room 12, 3.50" becomes "Room #, #.#": only the first digit of a run writes a "#", and any
  // other character ends the run. A number that grows from 9 to 10 therefore leaves the result the
  // same.
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !in_run) out += '#';
    if (!digit) out += c;
    in_run = digit;
  }
  return out;
}

// Only a real JSON true turns this on; a missing setting or the string "true" counts as off.
bool ignores_numbers(const Json& settings) {
  if (!settings.is_object()) return false;
  auto it = settings.find("ignoreNumbers");
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

registry::StepError plain(std::string message) { return pw::plain_step_error(std::move(message)); }

// A test run's fetch that failed or found nothing new: its outcome; none for a good answer.
template <class Fetched>
std::optional<StepOutcome> test_fetch_failure(const std::variant<pw::NotModified, registry::StepError, Fetched>& fetched,
                                              std::string_view unchanged) {
  if (auto* error = std::get_if<registry::StepError>(&fetched)) return registry::StepFailed{*error};
  // An unchanged answer carries no content to show, so a test run reports it as a failure. When
  // nothing is returned, the caller may take the Fetched alternative with std::get.
  if (std::holds_alternative<pw::NotModified>(fetched))
    return registry::StepFailed{plain(std::string(unchanged))};
  return std::nullopt;
}

// The entry a test or a first Run now shows: the newest by date of those the settings accept,
// the earlier in the file on a tie. Feeds list their entries newest first or oldest first, so the
// file's first entry can be years old; a feed without dates is taken in the file's order.
const pw::FeedItem* newest_matching(const Json& settings, const pw::ParsedFeed& feed) {
  const pw::FeedItem* best = nullptr;
  for (const auto& item : feed.items) {
    if (!pw::feed_item_matches(settings, item)) continue;
    // An entry without a date can only be the starting choice and never replaces one. For dates
    // none, 5, 9, 9 the choice moves to 5, then to the first 9, and stays there because the
    // comparison is strict. The result points into feed.items, and is null when no entry matches.
    if (best == nullptr || (item.published && (!best->published || *item.published > *best->published)))
      best = &item;
  }
  return best;
}

}  // namespace

std::string page_cursor_key(const std::string& trigger_key, const Json& settings) {
  const std::string url(core::trim(pw::json_text_setting(settings, "url")));
  const std::string selector(core::trim(pw::json_text_setting(settings, "selector")));
  // A new address or selector gives a new key, so the page starts without a cursor instead of
  // being compared with other content. The line break keeps the two parts apart: without it "ab"
  // with "c" would hash the same as "a" with "bc".
  return "page/" + trigger_key + "/" + pw::sha256_hex(url + "\n" + selector);
}

std::string feed_cursor_key(const std::string& trigger_key, const Json& settings) {
  return "feed/" + trigger_key + "/" + pw::sha256_hex(pw::json_text_setting(settings, "url"));
}

// Accepts an object with named fields or an array in the order hash, text, validators. Any other
// JSON gives no cursor, which the poller takes as a first check.
std::optional<PageCursor> read_page_cursor(const std::optional<std::string>& text) {
  auto value = parse_stored(text);
  if (!value) return std::nullopt;
  PageCursor cursor;
  if (value->is_object()) {
    if (auto it = value->find("hash"); it != value->end()) cursor.hash = string_or_empty(*it);
    if (auto it = value->find("text"); it != value->end()) cursor.text = string_or_empty(*it);
    if (auto it = value->find("validators"); it != value->end())
      cursor.validators = read_validators(*it);
    return cursor;
  }
  if (value->is_array()) {
    if (value->size() > 0) cursor.hash = string_or_empty((*value)[0]);
    if (value->size() > 1) cursor.text = string_or_empty((*value)[1]);
    if (value->size() > 2) cursor.validators = read_validators((*value)[2]);
    return cursor;
  }
  return std::nullopt;
}

std::string page_cursor_text(const PageCursor& cursor) {
  core::OrderedJson out = core::OrderedJson::object();
  out["hash"] = cursor.hash;
  out["text"] = cursor.text;
  out["validators"] = core::OrderedJson{{"etag", cursor.validators.etag},
                                        {"lastModified", cursor.validators.last_modified}};
  return core::to_json_text(out);
}

FeedCursor read_feed_cursor(const std::optional<std::string>& text) {
  FeedCursor cursor;
  auto value = parse_stored(text);
  if (!value) return cursor;
  // These point into value, so it has to stay alive and unmodified until the fields have been
  // copied out below.
  const Json* started = nullptr;
  const Json* seen = nullptr;
  const Json* validators = nullptr;
  if (value->is_object()) {
    if (auto it = value->find("started"); it != value->end()) started = &*it;
    if (auto it = value->find("seen"); it != value->end()) seen = &*it;
    if (auto it = value->find("validators"); it != value->end()) validators = &*it;
  } else if (value->is_array()) {
    if (value->size() > 0) started = &(*value)[0];
    if (value->size() > 1) seen = &(*value)[1];
    if (value->size() > 2) validators = &(*value)[2];
  } else {
    return cursor;
  }
  // Anything but a real true leaves the feed unstarted, and the next good answer then only records
  // ids unless the check was asked for.
  cursor.started = started && started->is_boolean() && started->get<bool>();
  if (seen && seen->is_array()) {
    for (const Json& id : *seen)
      if (id.is_string()) cursor.seen.push_back(id.get<std::string>());
  }
  if (validators) cursor.validators = read_validators(*validators);
  return cursor;
}

std::string feed_cursor_text(const FeedCursor& cursor) {
  core::OrderedJson out = core::OrderedJson::object();
  out["started"] = cursor.started;
  out["seen"] = cursor.seen;
  out["validators"] = core::OrderedJson{{"etag", cursor.validators.etag},
                                        {"lastModified", cursor.validators.last_modified}};
  return core::to_json_text(out);
}

bool in_skipped_time(std::uint64_t now_ms, const std::vector<std::uint32_t>& hours,
                     const std::vector<std::string>& days) {
  static constexpr std::string_view kDays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                               "friday", "saturday", "sunday"};
  // Day and hour are counted in UTC. For 90'000'000 ms the day is 1 and the remainder 3'600'000
  // gives hour 1; (1 + 3) % 7 is 4, a Friday. The hour runs from 0 to 23, so a listed 24 never
  // matches.
  const std::uint64_t day = now_ms / 86'400'000;
  const auto hour = static_cast<std::uint32_t>((now_ms % 86'400'000) / 3'600'000);
  if (std::find(hours.begin(), hours.end(), hour) != hours.end()) return true;
  // 1 January 1970 was a Thursday.
  const std::string_view name = kDays[(day + 3) % 7];
  return std::any_of(days.begin(), days.end(),
                     [&](const std::string& d) { return core::iequals_ascii(core::trim(d), name); });
}

// ---------------------------------------------------------------------------------------------
// Page changed

WebPoller::WebPoller(Json settings, std::string cursor_key,
                     std::shared_ptr<engine::PipelineHost> host, SpreadRandom random)
    : settings_(std::move(settings)),
      key_(std::move(cursor_key)),
      host_(std::move(host)),
      random_(std::move(random)) {}

std::optional<std::uint64_t> WebPoller::retry_at() {
  if (state_.waiting) return state_.wait_until;
  return std::nullopt;
}

std::optional<std::uint64_t> WebPoller::next_check_at() { return state_.next_check_at; }

bool WebPoller::prepare_check_now(std::uint64_t now_ms) {
  // Taking the smaller value pulls a later check forward to now but never pushes back one that is
  // already due. The flag stays set until the next poll consumes it.
  state_.next_check_at = std::min(state_.next_check_at, now_ms);
  demanded_ = true;
  return true;
}

// Handles the two outcomes that end a check early, and updates the timing for each. An empty
// result means the fetch brought content, and only then may the caller read it from the variant.
// On the early paths the cursor isn't written, so the stored validators and content stay the basis
// for the next check.
std::optional<engine::TriggerItems> WebPoller::settle_unless_good(const registry::StepError* error,
                                                                  bool not_modified,
                                                                  std::uint64_t interval_ms,
                                                                  std::uint64_t now_ms) {
  if (error) {
    after_failed_check(state_, interval_ms, now_ms, *error, random_());
    return engine::TriggerItems(core::fail(error->message));
  }
  if (not_modified) {
    after_not_modified(state_, interval_ms, now_ms, random_());
    return engine::TriggerItems(std::vector<Json>{});
  }
  return std::nullopt;
}

// The settings are copied into the base, not moved, because the same call also reads them for the
// key and the order in which arguments are evaluated isn't fixed.
PagePoller::PagePoller(Json settings, const std::string& trigger_key,
                       std::shared_ptr<engine::PipelineHost> host, SpreadRandom random)
    : WebPoller(settings, page_cursor_key(trigger_key, settings), std::move(host), std::move(random)) {}

engine::TriggerItems PagePoller::poll(std::uint64_t now_ms) {
  // Cleared before the gate, so one request counts for one poll, even if the gate answers it.
  const bool demanded = std::exchange(demanded_, false);
  if (auto answer = poll_gate(state_, now_ms)) return std::move(*answer);
  const std::uint64_t interval = web_check_interval_ms(settings_, kPageDefaultMinutes);
  const auto cursor = read_page_cursor(host_->read_cursor(key_));
  // With no cursor there is nothing to compare against, so empty validators are sent.
  const Validators sent = cursor ? cursor->validators : Validators{};
  auto fetched = pw::fetch_page_text(settings_, sent, now_ms, host_fetch(*host_));
  if (auto settled = settle_unless_good(std::get_if<registry::StepError>(&fetched),
                                        std::holds_alternative<pw::NotModified>(fetched), interval, now_ms))
    return std::move(*settled);
  auto& page = std::get<pw::PageFetched>(fetched);
  after_good_answer(state_, interval, cache_max_age_ms(page.answer.headers), now_ms, random_());
  std::string watched = pw::normalize_text_lines(page.text);
  // Only the hashed copy is masked; the item and the saved text keep the real digits.
  if (ignores_numbers(settings_)) watched = mask_digit_runs(watched);
  const std::string hash = pw::sha256_hex(watched);
  std::vector<Json> items;
  // A different hash reports a change against the stored text. Without a cursor, a check that was
  // asked for reports the page against empty text, while a scheduled one reports nothing and just
  // saves the starting point.
  if (cursor && cursor->hash != hash) {
    items.push_back(pw::page_change_item(settings_, cursor->text, page.text, now_ms));
  } else if (!cursor && demanded) {
    items.push_back(pw::page_change_item(settings_, "", page.text, now_ms));
  }
  // Saved after every good answer, even when the hash is the same, so that the next request
  // carries the latest validators.
  host_->save_trigger_position(
      key_, page_cursor_text(PageCursor{hash, pw::truncate_chars(page.text, kCursorTextChars),
                                        validators_from_headers(page.answer.headers)}));
  return items;
}

StepOutcome page_trigger_run(const StepContext& context, const Json& settings, const Json& input) {
  // Input that was handed in becomes the output as it is, without a fetch.
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  auto fetched = pw::fetch_page_text(settings, Validators{}, static_cast<std::uint64_t>(context.now_ms),
                                     host_fetch(engine::pipeline_host(context)));
  if (auto failed = test_fetch_failure(fetched, "The page didn't change.")) return std::move(*failed);
  const auto& page = std::get<pw::PageFetched>(fetched);
  return registry::StepOutput{
      pw::page_change_item(settings, "", page.text, static_cast<std::uint64_t>(context.now_ms)),
      std::nullopt};
}

std::vector<std::string> page_settings_check(const Json& settings) {
  auto problems = check_web_address_setting(settings, "Page address");
  const std::string selector(core::trim(pw::json_text_setting(settings, "selector")));
  // The selector is optional, so a blank one is no problem; any other must parse, and the parser's
  // message is passed on.
  if (!selector.empty()) {
    if (auto parsed = pw::check_css_selector(selector); !parsed)
      problems.push_back(parsed.error().message);
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// New item in a feed

FeedPoller::FeedPoller(Json settings, const std::string& trigger_key,
                       std::shared_ptr<engine::PipelineHost> host, SpreadRandom random)
    : WebPoller(settings, feed_cursor_key(trigger_key, settings), std::move(host), std::move(random)) {}

engine::TriggerItems FeedPoller::poll(std::uint64_t now_ms) {
  const bool demanded = std::exchange(demanded_, false);
  if (auto answer = poll_gate(state_, now_ms)) return std::move(*answer);
  // The feed's skip hours pace the scheduled checks; Run now is the user's own ask.
  if (!demanded && facts_ && in_skipped_time(now_ms, facts_->skip_hours, facts_->skip_days)) {
    // Only the time of the next check moves; nothing is fetched and the cursor stays as it was.
    // The skip hours come from the last good answer this poller got, so they can't hold back its
    // first check.
    state_.next_check_at = now_ms + kSkipWaitMs;
    return std::vector<Json>{};
  }
  const std::uint64_t interval = web_check_interval_ms(settings_, kFeedDefaultMinutes);
  FeedCursor cursor = read_feed_cursor(host_->read_cursor(key_));
  auto fetched = pw::fetch_feed(settings_, cursor.validators, now_ms, host_fetch(*host_));
  if (auto settled = settle_unless_good(std::get_if<registry::StepError>(&fetched),
                                        std::holds_alternative<pw::NotModified>(fetched), interval, now_ms))
    return std::move(*settled);
  auto& got = std::get<pw::FeedFetched>(fetched);
  std::uint64_t hint = cache_max_age_ms(got.answer.headers);
  // The longer of the two hints wins: a cache age of 600'000 ms and a ttl of 60 minutes give
  // 3'600'000. Widening before the multiplication keeps a large ttl from overflowing a narrower
  // type.
  if (got.feed.ttl_minutes) hint = std::max<std::uint64_t>(hint, std::uint64_t{*got.feed.ttl_minutes} * 60'000);
  after_good_answer(state_, interval, hint, now_ms, random_());

  // The id of every entry still in the feed is kept, however long the feed: an entry is new
  // only when it wasn't there before. Of the entries gone from the feed a few are remembered in
  // case they come back.
  std::vector<Json> items;
  // A copy of the ids, which matters because the strings in cursor.seen are moved from further
  // down.
  const std::unordered_set<std::string> seen_before(cursor.seen.begin(), cursor.seen.end());
  std::unordered_set<std::string> in_feed;
  std::vector<std::string> now_seen;
  // Walks from the end of the file to its start, so a feed that lists newest first yields its
  // items oldest first.
  for (auto it = got.feed.items.rbegin(); it != got.feed.items.rend(); ++it) {
    // When an id occurs more than once, the entry nearest the end of the file is used and the
    // others are skipped.
    if (!in_feed.insert(it->id).second) continue;
    // Recorded before the settings are applied, so an entry they reject counts as seen and isn't
    // reported if the settings later accept it.
    now_seen.push_back(it->id);
    if (seen_before.contains(it->id)) continue;
    if (cursor.started && pw::feed_item_matches(settings_, *it)) {
      items.push_back(Json(pw::feed_items_to_json(*it, got.feed)));
    }
  }
  // The loop adds no items before the feed is started, so a first check that was asked for yields
  // at most this one.
  if (!cursor.started && demanded) {
    if (const auto* newest = newest_matching(settings_, got.feed))
      items.push_back(Json(pw::feed_items_to_json(*newest, got.feed)));
  }
  // Drops from the front, keeping the entries nearest the top of the file. The dropped ones are
  // already in now_seen, so later checks don't bring them up again.
  if (items.size() > kMostFeedItemsPerCheck)
    items.erase(items.begin(), items.end() - kMostFeedItemsPerCheck);
  std::vector<std::string> gone;
  for (auto& id : cursor.seen) {
    if (!in_feed.contains(id)) gone.push_back(std::move(id));
  }
  // Must run before the ids still in the feed are appended, or a long feed could lose some of them
  // and report them again as new. With seen x, a, b and a feed now listing c, b, gone is x, a and
  // the saved order is x, a, b, c; the front holds the ids gone longest, which are cut first.
  if (gone.size() > kMostSeenIds) gone.erase(gone.begin(), gone.end() - kMostSeenIds);
  gone.insert(gone.end(), std::make_move_iterator(now_seen.begin()), std::make_move_iterator(now_seen.end()));
  cursor.seen = std::move(gone);
  // Set even when the feed was empty, so the first entry to appear later counts as new.
  cursor.started = true;
  cursor.validators = validators_from_headers(got.answer.headers);
  host_->save_trigger_position(key_, feed_cursor_text(cursor));
  facts_ = FeedFacts{got.feed.skip_hours, got.feed.skip_days};
  return items;
}

StepOutcome feed_trigger_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  // Empty validators ask for the full feed, whatever a poller has stored for it.
  auto fetched = pw::fetch_feed(settings, Validators{}, static_cast<std::uint64_t>(context.now_ms),
                                host_fetch(engine::pipeline_host(context)));
  if (auto failed = test_fetch_failure(fetched, "The feed didn't change.")) return std::move(*failed);
  const auto& got = std::get<pw::FeedFetched>(fetched);
  if (const auto* newest = newest_matching(settings, got.feed))
    return registry::StepOutput{Json(pw::feed_items_to_json(*newest, got.feed)), std::nullopt};
  return registry::StepFailed{plain("The feed has no items with these settings.")};
}

std::vector<std::string> feed_settings_check(const Json& settings) {
  return check_web_address_setting(settings, "Feed address");
}

// Each start gets its own poller, built from that trigger's settings, key and host, so timing
// isn't shared between triggers.
void add_web_watchers(engine::TriggerWatchers& watchers) {
  watchers.add("web.page.changed", [](const engine::TriggerStart& start) {
    return std::make_unique<PagePoller>(start.settings, start.key, start.host);
  });
  watchers.add("web.feed.new_item", [](const engine::TriggerStart& start) {
    return std::make_unique<FeedPoller>(start.settings, start.key, start.host);
  });
}

}  // namespace talvick::pipelines::nodes::web
