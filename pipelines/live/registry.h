// The registry between live connections and the triggers that listen to them: one table per
// service, an entry per account whose connection task runs, and per subscribing trigger a
// bounded queue that each check of the trigger empties. The same table serves every service;
// only its name (in the texts) differs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "pipelines/engine/live_port.h"
#include "pipelines/live/recent_keys.h"

namespace talvick::pipelines::live {

using core::Json;
using engine::LiveBatch;
using Ms = std::chrono::milliseconds;

// Every time limit of the live connections, so tests can run them in milliseconds.
struct LiveTimings {
  Ms connect_grace{30000};  // a new entry answers empty batches this long, then "Still connecting…"
  Ms subscriber_expiry{300000};  // a subscriber that hasn't checked for this long is dropped
  Ms backoff_first{1000};        // the first reconnect delay, doubled after each failure…
  Ms backoff_max{60000};         // …up to this
  Ms read_wait{30000};           // one wait for the next message
  Ms idle_reconnect{120000};     // a connection silent this long is opened anew
  Ms sleep_slice{30000};         // long waits are slept in pieces, checking between them
  Ms early_end{10000};           // a session that ends normally this soon after its greeting failed
  Ms refused_wait{300000};       // the wait after the service refused the account or the link
};

inline constexpr std::size_t kQueueMax = 500;
inline constexpr std::size_t kRecentKeysMax = 2000;

struct ConnectionStatus {
  enum class Kind { Connecting, Connected, Failed };
  Kind kind = Kind::Connecting;
  core::Millis since_ms = 0;  // Connecting: when the entry was made
  std::string message;        // Failed: the last session's failure, as the user reads it

  static ConnectionStatus connected() { return {Kind::Connected, 0, {}}; }
  static ConnectionStatus failed(std::string m) { return {Kind::Failed, 0, std::move(m)}; }
};

enum class CountIt { No, Yes };

struct Registration {
  core::Result<engine::LiveTake> result;
  bool start = false;  // the caller starts the account's connection task
};

class LiveConnections {
 public:
  LiveConnections(std::string service, std::shared_ptr<core::Clock> clock,
                  LiveTimings timings = {});

  [[nodiscard]] const std::string& service() const { return service_; }
  [[nodiscard]] const LiveTimings& timings() const { return timings_; }
  [[nodiscard]] core::Clock& clock() const { return *clock_; }

  // Registers or refreshes the subscriber and takes its queue. Errors: "{service} connections
  // poisoned", "Still connecting to {service}…" after the grace, or the Failed text; an error
  // only when no event was taken, so none is lost.
  [[nodiscard]] Registration register_subscriber(const std::string& account_id,
                                                 const std::string& subscriber_key);
  // Drops subscribers that stopped checking; removes the entry (and answers false) when none is
  // left. The connection task ends on false.
  [[nodiscard]] bool still_wanted(const std::string& account_id);
  // Removes the key, with its queue, from every account; the entries stay for their tasks.
  void remove_subscriber(const std::string& subscriber_key);
  void set_status(const std::string& account_id, ConnectionStatus status, CountIt count);
  void set_info(const std::string& account_id, Json info);
  // Copies the event into every subscriber's queue with "envelopeType" set; false when it was
  // dropped (no entry, a repeated key, a poisoned table).
  bool deliver(const std::string& account_id, const std::string& envelope_type,
               const std::optional<std::string>& dedup_key, Json event);
  // Members of an event read from its message's text only when a trigger reads the event, on
  // the trigger's thread (engine::LiveLaterMembers).
  using LaterMembers = engine::LiveLaterMembers;
  // One event of a run delivered together.
  struct Delivery {
    std::string envelope_type;
    std::optional<std::string> dedup_key;
    Json event;
    std::optional<LaterMembers> later;  // set into the event as a subscriber takes it
  };
  // The event a subscriber takes for the delivery, as a trigger reads it: an object with the
  // later members and "envelopeType" set.
  [[nodiscard]] static Json taken_event(Delivery delivery);
  // The run in its order under one lock, as deliver would each; how many were queued.
  std::size_t deliver_all(const std::string& account_id, std::vector<Delivery> run);
  // The same for a run whose vector the caller keeps (its room is used again): the deliveries
  // are moved from.
  std::size_t deliver_all(const std::string& account_id, std::span<Delivery> run);

  // For tests and the health line: the entry's status, none without an entry.
  [[nodiscard]] std::optional<ConnectionStatus> status(const std::string& account_id);
  void poison_for_test() { table_.poison(); }

 private:
  // A delivery as it waits in a subscriber's queue, and as the subscriber takes it: made whole
  // only where a trigger reads it.
  struct Subscriber {
    std::deque<engine::LiveEvent> queue;
    core::Millis last_seen_ms = 0;
  };
  struct Entry {
    RecentKeys recent_keys{kRecentKeysMax};
    ConnectionStatus status;
    Json info;
    std::map<std::string, Subscriber> subscribers;
    std::uint64_t connects = 0;
  };
  using Table = std::unordered_map<std::string, Entry>;
  static bool deliver_locked(Entry& entry, Delivery& d);

  std::string service_;
  std::shared_ptr<core::Clock> clock_;
  LiveTimings timings_;
  core::Guarded<Table> table_;
};

}  // namespace talvick::pipelines::live
