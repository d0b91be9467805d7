// The browser sign-ins of the cloud providers: ChatGPT (its plan used instead of an API key),
// Google (Gemini billed to the user's Google Cloud project) and OpenRouter (which hands out an
// API key). Each opens the provider's page in the user's browser, waits for its redirect to a
// loopback listener, exchanges the code (PKCE, S256) and stores the result in the keychain.
//
// One sign-in runs at a time: starting one cancels the one before, which then reports
// "cancelled". Progress goes out as "cloud_signin" events.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai.h"
#include "ai/cloud_credentials.h"
#include "ai/settings.h"
#include "core/asio.h"

namespace talvick::ai {

inline constexpr std::string_view kAnthropicSignInRefusal =
    "Anthropic doesn't allow other apps to offer Claude sign-in. Use an API key, or Claude "
    "through OpenRouter.";
inline constexpr std::string_view kSignInUnavailable =
    "browser sign-in isn't available for this provider in this build";
inline constexpr std::string_view kNoGoogleClient = "Google sign-in isn't set up in this build";

// The switch that turns the ChatGPT sign-in on; only the exact value "1" does.
inline constexpr const char* kChatGptSignInVariable = "TALVICK_CHATGPT_SIGNIN";

// Gemini and OpenRouter: yes; Anthropic: no; OpenAI: only with TALVICK_CHATGPT_SIGNIN=1.
[[nodiscard]] bool signin_enabled(CloudProvider provider);

// Sends "cloud_signin" {"provider", "state", "message"} (message null when none).
void emit_cloud_signin(CloudAuth& auth, CloudProvider provider, std::string_view state,
                       const std::optional<std::string>& message = std::nullopt);

// The whole sign-in: success, or the one text the user sees (also sent as the event's message).
// The ChatGPT sign-in keeps its installation id in the AI settings of `ai`.
[[nodiscard]] core::asio::awaitable<std::expected<void, std::string>> browser_sign_in(
    CloudAuth& auth, Ai& ai, CloudProvider provider);

// Sets the running sign-in's cancel flag, if there is one; the flag stays in its slot.
void cancel_cloud_sign_in(CloudAuth& auth);

}  // namespace talvick::ai
