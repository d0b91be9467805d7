// What the page can ask about the program itself: its version and the system it was built for,
// and the notices of the libraries it ships with (THIRD_PARTY_NOTICES.txt beside the program).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.h"
#include "core/json.h"
#include "core/result.h"

namespace talvick::app {

inline constexpr std::string_view kNoticesFile = "THIRD_PARTY_NOTICES.txt";

// "version", "os" and "arch", in that order, all fixed when the program is built.
[[nodiscard]] core::OrderedJson app_information();

// The whole notices file in `resource_folder`, unchanged. Without a folder, without the file or
// when the path is not a regular file: "The notices file isn't in this build of Talvick."; a file
// that cannot be read or is not UTF-8: "Couldn't read the notices file: {error}".
[[nodiscard]] core::Result<std::string> read_third_party_notices(
    const std::optional<std::filesystem::path>& resource_folder);

// Commands.
[[nodiscard]] Answer app_info(Invocation& in);
[[nodiscard]] Answer third_party_notices(Invocation& in);

}  // namespace talvick::app
