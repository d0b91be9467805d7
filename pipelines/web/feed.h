// Web feeds (RSS 0.9x, 1.0 and 2.0, Atom, JSON Feed) read into one shape, and the feed trigger's
// fetch, filter and output item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/web/page.h"

namespace talvick::pipelines::web {

struct FeedItem {
  std::optional<std::uint64_t> published;  // ms since the epoch; none before 1970
  std::string id;
  std::string title;
  std::string link;
  std::string summary;
  std::string author;
  std::vector<std::string> categories;
  friend bool operator==(const FeedItem&, const FeedItem&) = default;
};

struct ParsedFeed {
  std::string title;
  std::string link;
  std::vector<FeedItem> items;
  std::vector<std::uint32_t> skip_hours;
  std::vector<std::string> skip_days;
  std::optional<std::uint32_t> ttl_minutes;
  friend bool operator==(const ParsedFeed&, const ParsedFeed&) = default;
};

struct FeedFetched {
  ParsedFeed feed;
  WebAnswer answer;
};
using FeedFetch = std::variant<NotModified, registry::StepError, FeedFetched>;

// The most entries one feed may hold; a longer one isn't read as a feed.
inline constexpr std::size_t kMaxFeedEntries = 10'000;

// The id of an entry that carries none: "h:" and 24 hex digits of the SHA-256 of the first
// link, a zero byte and the title.
[[nodiscard]] std::string feed_entry_id(std::string_view first_link, std::string_view title);

// Reads RSS, Atom or JSON Feed from the bytes; links resolve against `base_url`.
[[nodiscard]] core::Result<ParsedFeed> parse_feed(std::string_view body, std::string_view base_url);

[[nodiscard]] std::vector<std::string> extract_tag_texts(std::string_view text,
                                                         std::string_view outer,
                                                         std::string_view inner);

[[nodiscard]] FeedFetch fetch_feed(const core::Json& settings, const Validators& validators,
                                   std::uint64_t now_ms, const FetchFunction& fetch);
[[nodiscard]] bool feed_item_matches(const core::Json& settings, const FeedItem& item);
[[nodiscard]] core::OrderedJson feed_items_to_json(const FeedItem& item, const ParsedFeed& feed);

}  // namespace talvick::pipelines::web
