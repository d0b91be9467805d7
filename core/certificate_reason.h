// Why a server's certificate was refused, in words a user reads after "The certificate of {host}
// was refused: ": the common verification failures by name, others in OpenSSL's own words.
#pragma once

#include <string>

namespace talvick::core {

[[nodiscard]] std::string certificate_reason(long verify_result);

}  // namespace talvick::core
