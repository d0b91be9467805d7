// The helper's Unix socket: each connection gets one reply line and is closed. Only root and the
// allowed users get a reply (the kernel's SO_PEERCRED names the peer); the socket file itself is
// root:talvick-nethelper 0660, so other users can't connect at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "netsvc/counters.h"

namespace talvick::netsvc {

inline constexpr std::string_view kGroup = "talvick-nethelper";
// A client that hasn't taken its whole reply by then is dropped.
inline constexpr int kClientTimeLimitMs = 2000;
inline constexpr std::size_t kMaxClients = 32;

struct ServerOptions {
  std::filesystem::path socket;
  std::set<std::uint32_t> allowed;  // besides root
};

// Lets each allowed user open the socket through a named-user ACL entry as well as the group,
// so that a user added to the group since logging in is served at once. False when the file
// system has no ACLs (the group alone then lets them in, from their next login).
bool allow_users_on_socket(const std::filesystem::path& path, const std::set<std::uint32_t>& users);

// Binds the socket (replacing a stale file; "{} is already taken by another program" when a live
// server answers on it).
[[nodiscard]] std::expected<int, std::string> bind_server_socket(const std::filesystem::path& path);

// Serves `listener` until `stop` is set, with replies from `reply`.
void serve(int listener, const ServerOptions& options, const std::function<std::string()>& reply,
           const std::atomic<bool>& stop);

}  // namespace talvick::netsvc
