// What the Drive, Sheets and Docs steps share around the files the user picked in Google's
// picker (the steps hold Drive's per-file access only): the "files" setting, the chosen files
// read from it, the settings check, the file id inside a Google web link and the guard that lets
// a link onto an approval card only when it opens the step's own file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::nodes::google {

inline constexpr std::size_t kMostChosenFiles = 25;
inline constexpr std::string_view kDriveFileScope = "https://www.googleapis.com/auth/drive.file";

struct ChosenFile {
  std::string id;  // trimmed; only ASCII letters, digits, "-" and "_"
  std::string name;
  std::string url;
  std::string mime_type;
  friend bool operator==(const ChosenFile&, const ChosenFile&) = default;
};

// Sets properties.files to the picker property (format "driveFiles").
void add_picked_files_setting(core::Json& schema, std::string_view pick_mime_types, std::string_view title,
                              std::string_view description, std::uint64_t max_items);

// The usable entries of "files", in order, at most 25.
[[nodiscard]] std::vector<ChosenFile> chosen_files(const core::Json& settings);
// "Choose at least one file" when there is none.
[[nodiscard]] std::vector<std::string> check_files_chosen(const core::Json& settings);

// Whether the id is a Drive id as the steps write it into paths unchanged.
[[nodiscard]] bool is_drive_id(std::string_view id);

// The segment after "d" or "folders" in the link's path.
[[nodiscard]] std::optional<std::string> file_id_from_link(std::string_view text);
// The link, as a browser writes it, when it is an https Docs or Drive web link of that file.
[[nodiscard]] std::optional<std::string> same_file_link(std::string_view link, std::string_view file_id);

}  // namespace talvick::pipelines::nodes::google
