// An OpenSSL 3 provider of our own that gives the TLS layer the X25519MLKEM768 group, which
// OpenSSL 3.0 lacks: a key manager and a KEM under that name, and the group itself through the
// "TLS-GROUP" capability (codepoint 0x11EC, TLS 1.3 only). Contexts made after it is loaded can
// name the group in their group lists.
#pragma once

namespace talvick::core::pq {

inline constexpr const char* kProviderName = "talvick-pq";

// Loads the provider into the process's default library context, keeping OpenSSL's own default
// provider beside it. Runs once; later calls give the first call's outcome.
[[nodiscard]] bool load_hybrid_provider();

}  // namespace talvick::core::pq
