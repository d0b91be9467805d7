#include "pipelines/live/registry.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace talvick::pipelines::live {

namespace {

// A clock that went backwards counts as no time passed.
core::Millis elapsed(core::Millis now, core::Millis since) {
  return std::max<core::Millis>(0, now - since);
}

}  // namespace

LiveConnections::LiveConnections(std::string service, std::shared_ptr<core::Clock> clock,
                                 LiveTimings timings)
    : service_(std::move(service)),
      clock_(std::move(clock)),
      timings_(timings),
      table_(service_ + " connections") {}

Json LiveConnections::taken_event(Delivery delivery) {
  return engine::LiveEvent(std::move(delivery.envelope_type), std::move(delivery.event), std::move(delivery.later))
      .take();
}

Registration LiveConnections::register_subscriber(const std::string& account_id,
                                                  const std::string& subscriber_key) {
  const core::Millis now = clock_->now_ms();
  Registration out;
  engine::LiveTake batch;
  std::deque<engine::LiveEvent> taken;
  {
    auto table = table_.lock();
    if (!table) return {core::fail(table.error()), false};
    auto [it, created] = (*table)->try_emplace(account_id);
    Entry& entry = it->second;
    if (created) {
      entry.status = ConnectionStatus{ConnectionStatus::Kind::Connecting, now, {}};
      out.start = true;
    }
    Subscriber& sub = entry.subscribers[subscriber_key];
    sub.last_seen_ms = now;
    taken.swap(sub.queue);
    batch.info = entry.info;
    batch.connects = entry.connects;
    const bool took = !taken.empty();
    switch (entry.status.kind) {
      case ConnectionStatus::Kind::Connected:
        break;
      case ConnectionStatus::Kind::Connecting:
        if (!took && elapsed(now, entry.status.since_ms) > timings_.connect_grace.count())
          out.result =
              core::fail(core::ErrorKind::Unavailable, "Still connecting to " + service_ + "\u2026");
        break;
      case ConnectionStatus::Kind::Failed:
        if (!took) out.result = core::fail(core::ErrorKind::Unavailable, entry.status.message);
        break;
    }
  }
  // Out of the lock, so that the connection queues on meanwhile; each event is made whole where
  // a trigger reads it.
  if (out.result) {
    batch.events.reserve(taken.size());
    for (auto& queued : taken) batch.events.push_back(std::move(queued));
    out.result = std::move(batch);
  }
  return out;
}

bool LiveConnections::still_wanted(const std::string& account_id) {
  const core::Millis now = clock_->now_ms();
  auto table = table_.lock();
  if (!table) return false;
  auto it = (*table)->find(account_id);
  if (it == (*table)->end()) return false;
  auto& subs = it->second.subscribers;
  std::erase_if(subs, [&](const auto& kv) {
    return elapsed(now, kv.second.last_seen_ms) >= timings_.subscriber_expiry.count();
  });
  if (!subs.empty()) return true;
  (*table)->erase(it);
  return false;
}

void LiveConnections::remove_subscriber(const std::string& subscriber_key) {
  auto table = table_.lock();
  if (!table) return;
  for (auto& [account, entry] : **table) entry.subscribers.erase(subscriber_key);
}

void LiveConnections::set_status(const std::string& account_id, ConnectionStatus status,
                                 CountIt count) {
  auto table = table_.lock();
  if (!table) return;
  auto it = (*table)->find(account_id);
  if (it == (*table)->end()) return;
  if (count == CountIt::Yes && status.kind == ConnectionStatus::Kind::Connected)
    ++it->second.connects;
  it->second.status = std::move(status);
}

void LiveConnections::set_info(const std::string& account_id, Json info) {
  auto table = table_.lock();
  if (!table) return;
  auto it = (*table)->find(account_id);
  if (it == (*table)->end()) return;
  it->second.info = std::move(info);
}

bool LiveConnections::deliver(const std::string& account_id, const std::string& envelope_type,
                              const std::optional<std::string>& dedup_key, Json event) {
  std::vector<Delivery> one;
  one.push_back(Delivery{envelope_type, dedup_key, std::move(event)});
  return deliver_all(account_id, std::move(one)) > 0;
}

std::size_t LiveConnections::deliver_all(const std::string& account_id, std::vector<Delivery> run) {
  return deliver_all(account_id, std::span<Delivery>(run));
}

std::size_t LiveConnections::deliver_all(const std::string& account_id, std::span<Delivery> run) {
  auto table = table_.lock();
  if (!table) return 0;
  auto it = (*table)->find(account_id);
  if (it == (*table)->end()) return 0;
  std::size_t queued = 0;
  for (auto& d : run)
    if (deliver_locked(it->second, d)) ++queued;
  return queued;
}

bool LiveConnections::deliver_locked(Entry& entry, Delivery& d) {
  if (d.dedup_key && !entry.recent_keys.insert(*d.dedup_key)) return false;
  // One copy per subscriber but the last, which takes the delivery itself.
  for (auto sub = entry.subscribers.begin(); sub != entry.subscribers.end(); ++sub) {
    auto& queue = sub->second.queue;
    if (std::next(sub) == entry.subscribers.end())
      queue.emplace_back(std::move(d.envelope_type), std::move(d.event), std::move(d.later));
    else
      queue.emplace_back(d.envelope_type, d.event, d.later);
    while (queue.size() > kQueueMax) queue.pop_front();
  }
  return true;
}

std::optional<ConnectionStatus> LiveConnections::status(const std::string& account_id) {
  auto table = table_.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(account_id);
  if (it == (*table)->end()) return std::nullopt;
  return it->second.status;
}

}  // namespace talvick::pipelines::live
