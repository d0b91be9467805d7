// The path of one call from a page, shared by both back ends: the text the page's bridge posts is
// read, the call passes the permission check for the calling window (whose label the back end
// knows from its own webview, never from the page), and then either one of the shell's own
// operations answers it (names beginning "plugin:") or the application's command handler gets it.
//
// The page side is window.__TALVICK__ (bridge_script):
//   invoke(command, args)            → Promise of the answer; rejects with the failure sentence
//   listen(event, handler, {target}) → Promise of an unlisten function; the handler gets
//                                      {event, id, payload}
//   once(event, handler, {target})   → the same, removed after its first delivery
//   emit(event, payload)             → to every window
//   emitTo(label, event, payload)    → to the window with that label
//   label                            → this window's label (for display; the shell never reads it)
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/builder.h"
#include "shell/call.h"
#include "shell/events.h"
#include "shell/permissions.h"

namespace talvick::shell {

// The shell's own operations a page can call.
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kEventEmit = "plugin:event|emit";
inline constexpr std::string_view kEventEmitTo = "plugin:event|emit_to";
inline constexpr std::string_view kOpenerOpenUrl = "plugin:opener|open_url";
inline constexpr std::string_view kOpenerReveal = "plugin:opener|reveal_item_in_dir";

// The four event operations (granted to every window) and the two opener operations.
[[nodiscard]] std::span<const std::string_view> event_operations();
[[nodiscard]] std::span<const std::string_view> opener_operations();

// Local for the shell's own pages ("talvick://localhost/…"), remote for any other address.
[[nodiscard]] PageOrigin origin_of(std::string_view page_uri);

struct PageMessage {
  std::string name;
  std::variant<core::Json, RawBody> args;
};

// The text the page's bridge posts: {"cmd": name, "args": value} or {"cmd": name, "raw": base64}.
[[nodiscard]] core::Result<PageMessage> parse_page_message(std::string_view text);

struct PageCall {
  PageMessage message;
  std::string label;
  PageOrigin origin = PageOrigin::Local;
  WebviewId webview = 0;
  std::shared_ptr<Reply> reply;
};

class Bridge {
 public:
  Bridge(std::shared_ptr<const ResolvedPermissions> permissions, CommandHandler commands,
         EventHub& hub)
      : permissions_(std::move(permissions)), commands_(std::move(commands)), hub_(hub) {}

  // Answers the call through its reply, now or (for the application's commands) later.
  void handle(PageCall call, App& app) const;

  [[nodiscard]] const ResolvedPermissions& permissions() const { return *permissions_; }

 private:
  void handle_shell_operation(PageCall& call, App& app) const;

  std::shared_ptr<const ResolvedPermissions> permissions_;
  CommandHandler commands_;
  EventHub& hub_;
};

// The page side of the bridge for the window labelled `label`, installed before any page script.
[[nodiscard]] std::string bridge_script(std::string_view label);

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "talvick";

}  // namespace talvick::shell
