// The page listeners of every webview and where an event goes.
//
// A page registers a listener for one event name, optionally with a target label. An event sent to
// every window reaches every listener of its name. An event sent to the window labelled L reaches
// the listeners without a target in that window, and every listener whose target is L, wherever
// it lives. Listeners belong to the page that registered them: a page that is replaced (reload,
// navigation) or closed loses them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/app.h"

namespace talvick::shell {

using WebviewId = std::uint64_t;

struct Delivery {
  WebviewId webview = 0;
  std::string label;
  std::vector<std::uint64_t> listeners;  // ascending
};

// Letters, digits and "-", "/", ":", "_", at least one.
[[nodiscard]] bool is_valid_event_name(std::string_view name);
[[nodiscard]] std::string invalid_event_name_text();

class EventHub {
 public:
  void add_webview(WebviewId webview, std::string label);
  void remove_webview(WebviewId webview);
  // The webview's page was replaced: its listeners go, the webview stays.
  void clear_listeners(WebviewId webview);

  // Registers listener `id` (chosen by the page, unique within it). Fails for an invalid event
  // name or target label, or an unknown webview.
  [[nodiscard]] core::Status listen(WebviewId webview, std::string_view event, std::uint64_t id,
                                    std::optional<std::string> target);
  void unlisten(WebviewId webview, std::uint64_t id);

  // The listeners that hear `event` sent to `target`, one entry per webview that has any, in
  // webview order.
  [[nodiscard]] std::vector<Delivery> route(std::string_view event,
                                            const EventTarget& target) const;

  [[nodiscard]] std::size_t listener_count() const;

 private:
  struct Listener {
    std::string event;
    std::optional<std::string> target;
  };
  struct View {
    std::string label;
    std::map<std::uint64_t, Listener> listeners;
  };
  mutable std::mutex mutex_;
  std::map<WebviewId, View> views_;
};

// The text a page's bridge takes for one delivery: {"event":…,"ids":[…],"payload":…}.
[[nodiscard]] std::string delivery_message(std::string_view event, const Delivery& delivery,
                                           const core::Json& payload);

}  // namespace talvick::shell
