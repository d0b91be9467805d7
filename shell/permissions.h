// Which window may call what. Every call from a page passes check_call before anything handles it:
// the called name must have a grant whose window pattern matches the calling window's label and
// whose context is the page's (a grant for local pages holds only for pages served from the
// application's own assets). The sets themselves are data of the application context.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvick::shell {

// Where the calling page came from.
enum class PageOrigin {
  Local,   // served by the shell from the application's assets
  Remote,  // any other address (after a navigation away, for instance)
};

struct CommandGrant {
  PageOrigin context = PageOrigin::Local;
  // Glob patterns over window labels; `*` matches any run of characters.
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::string> scope;
};

// Allow and deny lists of address patterns (globs over the whole address, scheme compared
// without regard to case).
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct ResolvedPermissions {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  // What the opener may open, for pages and the back end alike.
  UrlScope opener;
};

// `*` matches any run of characters (also none); every other character matches itself.
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view text);

// Lets the call through, or fails with "Command {name} not allowed by ACL" (PermissionDenied).
// A name that has no grant at all is refused the same way.
[[nodiscard]] core::Status check_call(const ResolvedPermissions& permissions, std::string_view name,
                                      std::string_view label, PageOrigin origin);

[[nodiscard]] std::string not_allowed_text(std::string_view name);
[[nodiscard]] std::string not_found_text(std::string_view name);

// Whether the opener may open `url`: allowed by a pattern and denied by none.
[[nodiscard]] bool url_in_scope(const UrlScope& scope, std::string_view url);

}  // namespace talvick::shell
