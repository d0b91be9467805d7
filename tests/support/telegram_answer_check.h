// The hub's scan of a getUpdates answer checked against core's strict reader, for the tests and
// the fuzz program: the scan refuses what the reader refuses, and the updates it yields (their
// ids, the offset after them, each update's record as a subscriber takes it, a refusal for
// "ok": false) are those the whole-answer tree gives. None when they agree, else what differs.
#pragma once

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/live/telegram_hub.h"
#include "pipelines/live/telegram_updates.h"

namespace talvick::test {

inline std::optional<std::string> telegram_answer_mismatch(std::string_view text) {
  using core::Json;
  namespace live = pipelines::live;
  // What the hub took from an answer when it read the whole tree.
  auto parsed = core::parse_json<Json>(text);
  auto scanned = live::scan_updates_answer(text);
  if (scanned.has_value() != parsed.has_value())
    return std::string(scanned ? "the scan read what the reader refuses" : "the scan refused what the reader reads");
  if (!parsed) return std::nullopt;
  std::optional<bool> ok;
  std::vector<std::pair<std::int64_t, Json>> updates;
  if (Json& reply = *parsed; reply.is_object()) {
    if (auto o = reply.find("ok"); o != reply.end() && o->is_boolean()) ok = o->get<bool>();
    auto result = reply.find("result");
    if (result != reply.end() && result->is_array())
      for (Json& update : *result) {
        if (!update.is_object()) continue;
        auto it = update.find("update_id");
        if (it == update.end()) continue;
        if (it->is_number_unsigned()) {
          if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            updates.emplace_back(static_cast<std::int64_t>(it->get<std::uint64_t>()), std::move(update));
        } else if (it->is_number_integer()) {
          updates.emplace_back(it->get<std::int64_t>(), std::move(update));
        }
      }
  }
  if (scanned->ok != ok) return std::string("another \"ok\"");
  auto polled = live::scan_polled_answer(std::string(text));
  if (ok == false) return polled ? std::optional<std::string>("a refusal taken as updates") : std::nullopt;
  if (!polled) return std::string("updates taken as a refusal");
  auto run = live::polled_deliveries(*polled);
  if (run.size() != updates.size())
    return "updates: " + std::to_string(run.size()) + " instead of " + std::to_string(updates.size());
  std::optional<std::int64_t> offset;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const std::int64_t id = updates[i].first;
    if (run[i].envelope_type != "telegram" || run[i].dedup_key != std::to_string(id))
      return "update " + std::to_string(i) + " keyed otherwise";
    // The event a subscriber takes: the update's tree with the envelope's type.
    Json expected = std::move(updates[i].second);
    expected["envelopeType"] = "telegram";
    Json taken = live::LiveConnections::taken_event(std::move(run[i]));
    if (taken != expected)
      return "update " + std::to_string(i) + ": " + taken.dump() + " instead of " + expected.dump();
    const std::int64_t next = id == std::numeric_limits<std::int64_t>::max() ? id : id + 1;
    offset = offset ? std::max(*offset, next) : next;
  }
  if (polled->next_offset != offset) return std::string("another offset");
  return std::nullopt;
}

}  // namespace talvick::test
