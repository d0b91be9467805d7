/*
 * Holds a live event as a base JSON value plus later members still in text form, and merges them
 * only when the whole event is wanted. json and take go through make_whole, which does the merge
 * once, while member answers a single name from the unmerged pieces and must agree with that
 * merge. LiveTake wraps a batch's events in this form and whole unwraps them, which is how
 * subscribe turns the result of take_events into a plain batch.
 */
#include "pipelines/engine/live_port.h"

#include <algorithm>
#include <utility>

#include "core/shared_text.h"

namespace talvick::pipelines::engine {

namespace {

// A later member's value as its text reads (null when it doesn't).
Json read_member(const LiveLaterMembers& later, const LiveLaterMembers::Member& member) {
  const std::string_view text = later.view();
  // Keeps the length below from wrapping and the slice inside the text.
  if (member.begin > member.end || member.end > text.size()) return Json();
  core::JsonReadOptions options;
  options.depth_limit = later.depth_limit;
  auto read = core::parse_json<Json>(text.substr(member.begin, member.end - member.begin), options);
  return read ? std::move(*read) : Json();
}

}  // namespace

void LiveEvent::make_whole() {
  if (!pending_) return;
  pending_ = false;
  if (!event_.is_object()) event_ = Json::object();
  if (later_) {
    // Applied in order, so a later member overwrites an earlier one, and a nameless one replaces
    // everything gathered before it.
    for (std::size_t i = 0; i < later_->count && i < later_->members.size(); ++i) {
      const auto& member = later_->members[i];
      Json read = read_member(*later_, member);
      if (member.name.empty())
        event_ = read.is_object() ? std::move(read) : Json::object();
      else
        event_[std::string(member.name)] = std::move(read);
    }
    later_.reset();
  }
  // Written last, so it wins over a member of the same name.
  event_["envelopeType"] = std::move(envelope_type_);
}

const Json& LiveEvent::json() {
  make_whole();
  return event_;
}

Json LiveEvent::take() && {
  make_whole();
  return std::move(event_);
}

Json LiveEvent::member(std::string_view name) const {
  if (!pending_) return core::json_member(event_, name);
  if (name == "envelopeType") return envelope_type_;
  if (later_) {
    // The last later member of that name, or the whole event read in place of what came before.
    for (std::size_t i = std::min(later_->count, later_->members.size()); i-- > 0;) {
      const auto& member = later_->members[i];
      if (member.name == name) return read_member(*later_, member);
      if (member.name.empty()) {
        const Json whole = read_member(*later_, member);
        return whole.is_object() ? core::json_member(whole, name) : Json();
      }
    }
  }
  return event_.is_object() ? core::json_member(event_, name) : Json();
}

LiveTake::LiveTake(LiveBatch batch) : info(std::move(batch.info)), connects(batch.connects) {
  events.reserve(batch.events.size());
  for (Json& event : batch.events) events.emplace_back(std::move(event));
}

LiveBatch LiveTake::whole() && {
  LiveBatch batch;
  batch.events.reserve(events.size());
  for (LiveEvent& event : events) batch.events.push_back(std::move(event).take());
  batch.info = std::move(info);
  batch.connects = connects;
  return batch;
}

core::Result<LiveBatch> LiveHub::subscribe(const std::string& account_id, const std::string& subscriber_key) {
  auto taken = take_events(account_id, subscriber_key);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return std::move(*taken).whole();
}

}  // namespace talvick::pipelines::engine
