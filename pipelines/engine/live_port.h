// The live-events port: a trigger's subscription to a chat service's live events, and the
// connection hubs that the live connections implement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/held_text.h"
#include "core/result.h"
#include "pipelines/engine/port_basics.h"

namespace talvick::pipelines::engine {

// Members of an event read from its message's text only when the event is read: the
// connection's thread passes the text on instead of building a tree that another thread frees,
// and an event no trigger looks at is never built. The text is one the connection checked
// reads; a value that doesn't read is null. A member without a name is the event itself: its
// members when it is an object, none otherwise (it replaces what came before it, so it comes
// first).
struct LiveLaterMembers {
  struct Member {
    std::string_view name;  // of static storage; empty: the whole event
    std::size_t begin = 0;  // its value: [begin, end) of text
    std::size_t end = 0;
  };
  std::array<Member, 2> members;  // the first `count` of them
  std::size_t count = 0;
  std::size_t depth_limit = 128;  // as the reader's of each value
  std::string text;
  // Instead of `text`, when set: a view of a connection's read, shared by the events that came
  // in it.
  core::HeldText held;
  // The text the members lie in, whichever way it is held.
  [[nodiscard]] std::string_view view() const { return held.or_own(text); }
};

// One event a trigger takes: given whole, or queued as its envelope type, the members known so
// far and the later members, and made whole (an object with the later members and
// "envelopeType" set) when it is first read.
class LiveEvent {
 public:
  LiveEvent() = default;
  // An event as it is read.
  LiveEvent(Json event) : event_(std::move(event)) {}  // NOLINT: a tree is an event
  LiveEvent(std::string envelope_type, Json event, std::optional<LiveLaterMembers> later)
      : envelope_type_(std::move(envelope_type)),
        event_(std::move(event)),
        later_(std::move(later)),
        pending_(true) {}

  // The event, made whole on the first call.
  [[nodiscard]] const Json& json();
  [[nodiscard]] Json take() &&;
  // One member of the event as json() would have it (null when absent), without making the rest
  // of it whole.
  [[nodiscard]] Json member(std::string_view name) const;

 private:
  void make_whole();

  std::string envelope_type_;
  Json event_;
  std::optional<LiveLaterMembers> later_;
  bool pending_ = false;
};

// What one subscriber takes: the events queued for its subscriber key since it last took them
// (oldest first), the connection's account identity (null until a session loaded the account)
// and the count of sessions the connection has greeted since its entry was made.
struct LiveBatch {
  std::vector<Json> events;
  Json info;
  std::uint64_t connects = 0;
};

// What one check of a live trigger takes: a LiveBatch whose events are made whole only where
// the trigger reads them.
struct LiveTake {
  std::vector<LiveEvent> events;
  Json info;
  std::uint64_t connects = 0;

  LiveTake() = default;
  LiveTake(LiveBatch batch);  // NOLINT: events given whole
  // Every event made whole.
  [[nodiscard]] LiveBatch whole() &&;
};

// One chat service's live connection hub.
class LiveHub {
 public:
  virtual ~LiveHub() = default;
  // Registers or refreshes the subscriber and takes its queued events; starts the account's
  // connection when none runs. Never waits on the network.
  [[nodiscard]] virtual core::Result<LiveTake> take_events(const std::string& account_id,
                                                             const std::string& subscriber_key) = 0;
  // The same, every event made whole.
  [[nodiscard]] core::Result<LiveBatch> subscribe(const std::string& account_id,
                                                  const std::string& subscriber_key);
  // Removes the subscriber from every account connection and drops its queued events.
  virtual void unsubscribe(const std::string& subscriber_key) = 0;
};

struct LiveEventsServices {
  // The account's provider ("slack", "discord", …), or the failure text ("That account was
  // removed.").
  std::function<core::Result<std::string>(const std::string& account_id)> account_provider;
  // The account's name for titles, when the account exists.
  std::function<std::optional<std::string>(const std::string& account_id)> account_name;
  std::shared_ptr<LiveHub> slack;
  std::shared_ptr<LiveHub> telegram;
  std::shared_ptr<LiveHub> discord;
};

}  // namespace talvick::pipelines::engine
