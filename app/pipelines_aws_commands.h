// The AWS account commands of the Accounts page ("accounts": the accounts service state).
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// "keyId", "secret", "allowRoot", "reconnect" (optional): a pasted access key checked with STS, a
// task; answers the stored account's list record, or one sentence ("AWS_ROOT_KEYS: …" for root
// keys without allowRoot).
[[nodiscard]] core::asio::awaitable<Answer> pipelines_aws_add_keys(Invocation& in);
// The read-only IAM policy document to give the user whose keys Talvick reads.
[[nodiscard]] Answer pipelines_aws_policy(Invocation& in);

// IAM Identity Center sign-in, tasks but the cancel. "startUrl", "region", "reconnect" (optional):
// answers {"userCode", "verificationUri", "verificationUriComplete", "expiresInS"} and
// "openFailure" when the browser couldn't be opened.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_aws_sso_start(Invocation& in);
// Waits for the approval in the browser; answers the accounts and roles to choose from.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_aws_sso_wait(Invocation& in);
// "accountId", "roleName": stores the chosen role's account; answers its list record.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_aws_sso_finish(Invocation& in);
// Drops the pending sign-in; a wait stops before its next poll. Null.
[[nodiscard]] Answer pipelines_aws_sso_cancel(Invocation& in);
// The access portals stored IAM Identity Center accounts were signed in to.
[[nodiscard]] Answer pipelines_aws_sso_sessions(Invocation& in);
// A new role of a stored sign-in's portal without the browser: its choices, or null.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_aws_sso_reuse(Invocation& in);

}  // namespace talvick::app
