/*
 * Checks and saves the names people give to feeds and tags. Both save functions load the existing
 * rows first, and use them to find the row being edited and to refuse a duplicate name. The row is
 * written after every check has passed, so a refused name leaves the table as it was. FeedStore
 * holds its own copy of these labels, which refresh_feed_windows reloads.
 */
#include <algorithm>
#include <array>

#include <unicode/unistr.h>

#include "core/random.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/web/feeds.h"

namespace talvick::pipelines::web {
namespace {

// Steps by the byte length decode_utf8 reports, so "é" counts as one character though it takes two
// bytes.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += core::decode_utf8(text, i).second) ++n;
  return n;
}

// The rules every label name follows: trimmed, not empty, not too long, and not the name of
// another label (letter case ignored).
template <class Row>
core::Result<std::string> checked_name(std::string_view name, std::string_view noun, std::size_t most,
                                       const std::vector<Row>& rows, const std::optional<std::string>& id) {
  // Trimming comes first, so a name of spaces alone counts as empty and outer spaces don't use up
  // the limit.
  const std::string trimmed(core::trim_white_space(name));
  if (trimmed.empty()) {
    return core::fail(core::ErrorKind::InvalidInput, "A " + std::string(noun) + " needs a name.");
  }
  if (char_count(trimmed) > most) {
    return core::fail(core::ErrorKind::InvalidInput, "A " + std::string(noun) + "'s name can be at most " +
                                                         std::to_string(most) + " characters.");
  }
  // Unicode case folding, not ASCII lowercasing: "ÉTÉ" matches "été", and "STRASSE" matches
  // "straße".
  auto fold = [](std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .foldCase()
        .toUTF8String(out);
    return out;
  };
  const std::string folded = fold(trimmed);
  for (const auto& row : rows) {
    // A label doesn't clash with itself, so it can be saved again unchanged or with different
    // capitals.
    if (id && row.id == *id) continue;
    if (fold(row.name) == folded) {
      return core::fail(core::ErrorKind::InvalidInput, "There's already a " + std::string(noun) + " called " +
                                                           core::curly_quoted(row.name) + ".");
    }
  }
  return trimmed;
}

}  // namespace

core::Result<store::NamedFeed> save_feed_name(core::Database& db, const std::optional<std::string>& id,
                                              std::string_view name, std::uint64_t now_ms) {
  auto rows = TRY(store::load_feeds(db));
  std::optional<store::NamedFeed> existing;
  if (id) {
    for (const auto& r : rows) {
      if (r.id == *id) existing = r;
    }
    // An id without a row fails here; otherwise the insert below would bring a deleted feed back.
    if (!existing) return core::fail(core::ErrorKind::InvalidInput, "That feed was deleted.");
  }
  store::NamedFeed saved;
  saved.name = TRY(checked_name(name, "feed", 60, rows, id));
  // An edit keeps the id, because workflow steps refer to a named feed by it.
  saved.id = existing ? existing->id : core::random_hex(16);
  // Lists are sorted by creation time, so a renamed feed keeps its place.
  saved.created_at = existing ? existing->created_at : now_ms;
  // Replaces the whole row and names no columns, so the values must be bound in the table's column
  // order.
  auto st = TRY(db.prepare("INSERT OR REPLACE INTO feeds VALUES (?1, ?2, ?3)"));
  TRY(st.bind_all(saved.id, saved.name, store::to_db_time(saved.created_at)));
  TRY(st.run());
  return saved;
}

core::Result<store::FeedTag> save_feed_tag(core::Database& db, const std::optional<std::string>& id,
                                           std::string_view name, std::string_view colour,
                                           std::uint64_t now_ms) {
  static constexpr std::array<std::string_view, 10> kColours = {
      "green", "yellow", "orange", "red", "purple", "blue", "sky", "lime", "pink", "grey"};
  auto rows = TRY(store::load_feed_tags(db));
  std::optional<store::FeedTag> existing;
  if (id) {
    for (const auto& r : rows) {
      if (r.id == *id) existing = r;
    }
    if (!existing) return core::fail(core::ErrorKind::InvalidInput, "That tag was deleted.");
  }
  store::FeedTag saved;
  saved.name = TRY(checked_name(name, "tag", 30, rows, id));
  // The match is exact: "green" passes and "Green" doesn't.
  if (std::find(kColours.begin(), kColours.end(), colour) == kColours.end()) {
    return core::fail(core::ErrorKind::InvalidInput, "That isn't one of the tag colours.");
  }
  saved.colour = std::string(colour);
  saved.id = existing ? existing->id : core::random_hex(16);
  saved.created_at = existing ? existing->created_at : now_ms;
  auto st = TRY(db.prepare("INSERT OR REPLACE INTO feed_tags VALUES (?1, ?2, ?3, ?4)"));
  TRY(st.bind_all(saved.id, saved.name, saved.colour, store::to_db_time(saved.created_at)));
  TRY(st.run());
  return saved;
}

}  // namespace talvick::pipelines::web
