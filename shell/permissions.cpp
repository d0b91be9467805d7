/*
 * Decides whether a window's page may call a command and whether an address may be opened. Both
 * decisions rest on the same glob matcher, applied to window labels in one case and whole
 * addresses in the other. Both refuse by default: a call or address that matches no pattern is
 * turned down.
 */
#include "shell/permissions.h"

#include <fmt/format.h>

#include <cctype>

namespace talvick::shell {

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0;
  // The latest star's position, and where in the text the part after that star is currently tried.
  std::size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The star takes one more character and the rest of the pattern is tried again. For "a*c" on
      // "abcbc" it first takes "b", then "bc" and at last "bcb", so the final "c" meets the end.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string not_allowed_text(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

core::Status check_call(const ResolvedPermissions& permissions, std::string_view name,
                        std::string_view label, PageOrigin origin) {
  auto it = permissions.allowed.find(name);
  if (it != permissions.allowed.end()) {
    for (const CommandGrant& grant : it->second) {
      // Origin and label must match within one grant; two grants that each meet half do not add
      // up.
      if (grant.context != origin) continue;
      for (const std::string& pattern : grant.windows) {
        if (glob_matches(pattern, label)) return {};
      }
    }
  }
  return core::fail(core::ErrorKind::PermissionDenied, not_allowed_text(name));
}

namespace {

// The address with its scheme in lower case, so that "HTTPS://…" meets the "https://*" pattern.
std::string normalised_scheme(std::string_view url) {
  std::string out(url);
  std::size_t colon = out.find(':');
  if (colon == std::string::npos) return out;
  for (std::size_t i = 0; i < colon; ++i) {
    out[i] = char(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

}  // namespace

bool url_in_scope(const UrlScope& scope, std::string_view url) {
  // Addresses with control characters or blanks are never handed to the desktop's handler.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string normal = normalised_scheme(url);
  // Deny patterns run first, so they win over any allow pattern. Only the address has its scheme
  // lowered, so patterns must spell theirs in lower case.
  for (const std::string& pattern : scope.deny) {
    if (glob_matches(pattern, normal)) return false;
  }
  for (const std::string& pattern : scope.allow) {
    if (glob_matches(pattern, normal)) return true;
  }
  return false;
}

}  // namespace talvick::shell
