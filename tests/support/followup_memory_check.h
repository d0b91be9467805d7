// The follow-up memory's one-pass reader, straight writer and one-walk forgetting checked against
// the way they were first written (core's strict reader's tree, copied member by member; the tree
// dumped; an id at a time), for their test and their fuzz program: both ways take the same texts,
// give the same memory, with numbers of the same kind, write the same text and forget the same
// ids; and a changed memory as the poll keeps it is the memory its text reads back as. None when
// they agree, else what differs.
#pragma once

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/trackers/followup.h"

namespace talvick::test {

namespace followup_memory_check {

using core::Json;
using pipelines::trackers::FollowupMemory;

inline std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

inline FollowupMemory tree_read(const std::optional<std::string>& stored) {
  FollowupMemory out;
  if (!stored) return out;
  auto parsed = core::parse_json<Json>(*stored);
  if (!parsed || !parsed->is_object()) return out;
  const Json& m = *parsed;
  if (auto it = m.find("fired"); it != m.end() && it->is_object())
    for (auto e = it->begin(); e != it->end(); ++e) out.fired[e.key()] = e.value();
  if (auto it = m.find("seen"); it != m.end() && it->is_object())
    for (auto e = it->begin(); e != it->end(); ++e) out.seen[e.key()] = e.value();
  if (auto it = m.find("doneSince"); it != m.end()) out.done_since = whole_number(*it);
  if (auto it = m.find("memory"); it != m.end()) out.memory = *it;
  return out;
}

inline std::string tree_write(const FollowupMemory& memory) {
  Json out = Json::object();
  Json fired = Json::object();
  for (const auto& [id, value] : memory.fired) fired[id] = value;
  out["fired"] = std::move(fired);
  out["doneSince"] = memory.done_since ? Json(*memory.done_since) : Json(nullptr);
  if (!memory.seen.empty()) {
    Json seen = Json::object();
    for (const auto& [id, value] : memory.seen) seen[id] = value;
    out["seen"] = std::move(seen);
  }
  if (!memory.memory.is_null()) out["memory"] = memory.memory;
  return out.dump();
}

// Forgetting as it was first written, an id at a time.
inline void tree_forget_unwatched(FollowupMemory& memory, const std::set<std::string>& watched, std::int64_t now) {
  constexpr std::int64_t kForgetAfterMs = 30 * 86'400'000LL;
  for (auto it = memory.fired.begin(); it != memory.fired.end();) {
    std::int64_t seen_at = now;
    if (!watched.contains(it->first)) {
      auto s = memory.seen.find(it->first);
      if (s != memory.seen.end())
        if (auto v = whole_number(s->second)) seen_at = *v;
    }
    memory.seen[it->first] = seen_at;
    const bool old = seen_at < now && static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(seen_at) >
                                          static_cast<std::uint64_t>(kForgetAfterMs);
    if (old) {
      memory.seen.erase(it->first);
      it = memory.fired.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = memory.seen.begin(); it != memory.seen.end();)
    it = memory.fired.contains(it->first) ? std::next(it) : memory.seen.erase(it);
}

// Equal values of equal kinds all the way down (Json's == takes 1 and 1u, 1 and 1.0 as one).
inline bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

inline bool same_entries(const std::map<std::string, Json>& a, const std::map<std::string, Json>& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !same(x->second, y->second)) return false;
  return true;
}

}  // namespace followup_memory_check

inline std::optional<std::string> followup_memory_difference(std::string_view text) {
  namespace check = followup_memory_check;
  const std::optional<std::string> stored{std::string(text)};
  const auto tree = check::tree_read(stored);
  const auto read = pipelines::trackers::read_followup_memory(stored);
  if (!check::same_entries(read.fired, tree.fired)) return std::string("the fired entries differ");
  if (!check::same_entries(read.seen, tree.seen)) return std::string("the seen entries differ");
  if (read.done_since != tree.done_since) return std::string("doneSince differs");
  if (!check::same(read.memory, tree.memory)) return std::string("the tracker's memory differs");
  const std::string written = pipelines::trackers::write_followup_memory(read);
  if (written != check::tree_write(tree)) return "the written text differs: " + written;
  if (!(pipelines::trackers::read_followup_memory(written) == read))
    return std::string("the written text reads as another memory");
  // Forgetting, with every other fired id and one id of neither list watched, at a few moments.
  std::set<std::string> watched = {"unknown"};
  bool take = true;
  for (const auto& [id, value] : read.fired) {
    if (take) watched.insert(id);
    take = !take;
  }
  for (std::int64_t now : {std::int64_t{0}, std::int64_t{1'790'000'000'000}, std::int64_t{1'800'000'000'000},
                           std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    auto walked = read;
    auto one_by_one = read;
    pipelines::trackers::forget_unwatched(walked, std::vector<std::string_view>(watched.begin(), watched.end()), now);
    check::tree_forget_unwatched(one_by_one, watched, now);
    if (!check::same_entries(walked.fired, one_by_one.fired) || !check::same_entries(walked.seen, one_by_one.seen))
      return "forgetting at " + std::to_string(now) + " differs";
    // What the poll keeps of a memory it changed (entries of its own added) is what its text
    // reads back as.
    if (!walked.memory.is_null()) continue;
    walked.fired["added"] = now;
    walked.fired["due"] = "2026-01-02";
    walked.seen["added"] = now;
    const auto back = pipelines::trackers::read_followup_memory(pipelines::trackers::write_followup_memory(walked));
    pipelines::trackers::as_read_back(walked);
    if (!check::same_entries(walked.fired, back.fired) || !check::same_entries(walked.seen, back.seen) ||
        walked.done_since != back.done_since || !back.memory.is_null())
      return "the memory kept at " + std::to_string(now) + " is not the one its text reads back as";
  }
  return std::nullopt;
}

}  // namespace talvick::test
