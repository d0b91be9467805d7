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

}  // namespace talvick::app
