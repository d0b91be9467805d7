/*
 * Keeps one table of webviews, each with its label and its page's listeners, and works out which
 * listener ids an event reaches. A webview has to be added before its page can listen. Routing
 * only computes the answer under the lock; the caller then turns each delivery into text and sends
 * it, so a listener removed in between can still be named in a message. One mutex guards the table
 * for every method.
 */
#include "shell/events.h"

#include <fmt/format.h>

#include "shell/window.h"

namespace talvick::shell {

bool is_valid_event_name(std::string_view name) {
  // The same alphabet as window labels: names travel in listener tables and log lines.
  return is_valid_label(name);
}

std::string invalid_event_name_text() {
  return "Event names may hold only letters, digits, “-”, “/”, “:” and “_”.";
}

void EventHub::add_webview(WebviewId webview, std::string label) {
  std::lock_guard lock(mutex_);
  // Adding an id that is already present replaces the whole entry, its listeners included.
  views_[webview] = View{std::move(label), {}};
}

void EventHub::remove_webview(WebviewId webview) {
  std::lock_guard lock(mutex_);
  views_.erase(webview);
}

void EventHub::clear_listeners(WebviewId webview) {
  std::lock_guard lock(mutex_);
  if (auto it = views_.find(webview); it != views_.end()) it->second.listeners.clear();
}

core::Status EventHub::listen(WebviewId webview, std::string_view event, std::uint64_t id,
                              std::optional<std::string> target) {
  if (!is_valid_event_name(event)) {
    return core::fail(core::ErrorKind::InvalidInput, invalid_event_name_text());
  }
  if (target && !is_valid_label(*target)) {
    return core::fail(core::ErrorKind::InvalidInput,
                      "Listener targets must be window labels: letters, digits, “-”, “/”, “:” "
                      "and “_”.");
  }
  // Both names are checked before the lock is taken, so a refused call leaves the table untouched.
  std::lock_guard lock(mutex_);
  auto it = views_.find(webview);
  if (it == views_.end()) {
    return core::fail(core::ErrorKind::NotFound, "This page's window is gone.");
  }
  // A repeated id replaces the earlier listener, even one for another event.
  it->second.listeners.insert_or_assign(id, Listener{std::string(event), std::move(target)});
  return {};
}

void EventHub::unlisten(WebviewId webview, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An unknown webview or id is ignored.
  if (auto it = views_.find(webview); it != views_.end()) it->second.listeners.erase(id);
}

std::vector<Delivery> EventHub::route(std::string_view event, const EventTarget& target) const {
  std::vector<Delivery> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, view] : views_) {
    Delivery d{id, view.label, {}};
    for (const auto& [listener_id, listener] : view.listeners) {
      if (listener.event != event) continue;
      bool hears;
      if (!target.label) {
        hears = true;  // sent to every window
      } else if (listener.target) {
        // A listener's target overrides its own window's label: in window "main", with listener 3
        // untargeted and 5 targeting "log", an event to "log" reaches only 5 and one to "main"
        // only 3.
        hears = *listener.target == *target.label;
      } else {
        hears = view.label == *target.label;
      }
      if (hears) d.listeners.push_back(listener_id);
    }
    if (!d.listeners.empty()) out.push_back(std::move(d));
  }
  return out;
}

std::size_t EventHub::listener_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, view] : views_) n += view.listeners.size();
  return n;
}

std::string delivery_message(std::string_view event, const Delivery& delivery,
                             const core::Json& payload) {
  core::Json message = core::Json::object();
  message["event"] = std::string(event);
  // All ids of one webview share a single message, so the payload is written once per page.
  message["ids"] = delivery.listeners;
  message["payload"] = payload;
  return core::to_json_text(message);
}

}  // namespace talvick::shell
