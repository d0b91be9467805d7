// The one-line form of a launch command as a POSIX shell would read it back, for display only:
// nothing is ever run through it.
#pragma once

#include <string>
#include <string_view>

namespace talvick::pipelines::auth {

// The word unchanged when it is not empty and holds only ASCII letters, digits and
// % + , - . / : = @ _; otherwise the word in single quotes, each single quote inside written
// as '\''.
[[nodiscard]] std::string shell_quote(std::string_view word);

}  // namespace talvick::pipelines::auth
