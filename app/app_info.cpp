#include "app/app_info.h"

#include <system_error>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"

#ifndef TALVICK_VERSION
#error "the build sets TALVICK_VERSION, TALVICK_OS and TALVICK_ARCH"
#endif

namespace talvick::app {

namespace fs = std::filesystem;

core::OrderedJson app_information() {
  core::OrderedJson j = core::OrderedJson::object();
  j["version"] = TALVICK_VERSION;
  j["os"] = TALVICK_OS;
  j["arch"] = TALVICK_ARCH;
  return j;
}

core::Result<std::string> read_third_party_notices(const std::optional<fs::path>& resource_folder) {
  constexpr std::string_view kMissing = "The notices file isn't in this build of Talvick.";
  if (!resource_folder) return core::fail(core::ErrorKind::NotFound, std::string(kMissing));
  const fs::path path = *resource_folder / kNoticesFile;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status))
    return core::fail(core::ErrorKind::NotFound, std::string(kMissing));
  auto text = core::read_file(path);
  if (!text)
    return core::fail(core::ErrorKind::Io,
                      "Couldn't read the notices file: " + text.error().message);
  if (!core::is_valid_utf8(*text))
    return core::fail(core::ErrorKind::InvalidInput,
                      "Couldn't read the notices file: stream did not contain valid UTF-8");
  return std::move(*text);
}

Answer app_info(Invocation&) { return core::Json(app_information()); }

Answer third_party_notices(Invocation&) {
  return core::Json(TRY(read_third_party_notices(core::program_dir())));
}

}  // namespace talvick::app
