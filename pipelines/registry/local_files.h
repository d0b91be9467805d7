// What the steps of every family that save or send files on this computer share: the saved-file
// item, the texts of a folder or file the system refused, and the checks of a file a step sends
// (made before the approval card, and again on the file actually opened after it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::registry {

// The folder and the last named part of a path text (trailing separators and "." parts left
// out); each empty when there is none, and ".." names nothing.
[[nodiscard]] std::pair<std::string_view, std::string_view> split_last(std::string_view path);

// The file item: `path`, `name`, `stem`, `ext` (lower-case), `folder`, `size`, `change` and
// `detectedAt`. Path texts that are not UTF-8 have U+FFFD for each bad sequence.
[[nodiscard]] core::Json saved_file_output(const std::filesystem::path& path, std::uint64_t size,
                                           std::string_view change, std::int64_t detected_at_ms);

// "Couldn't create {path}: {error}" and "Couldn't save {path}: {error}".
[[nodiscard]] std::string couldnt_create_message(const std::filesystem::path& path,
                                                 std::string_view error);
[[nodiscard]] std::string couldnt_save_message(const std::filesystem::path& path,
                                               std::string_view error);

// A file on this computer that a step is about to send.
struct UploadFile {
  std::filesystem::path path;
  std::string shown;  // the path as the step was given it
  std::string name;   // its last part (U+FFFD for bytes that are not UTF-8), "file" when none
  std::uint64_t size = 0;
};

// The checks made before asking: no NUL, the file steps' guard, no system folder (/proc, /sys,
// /dev, links resolved), a regular file (links followed) of at most `most` bytes. Refusals are
// not retryable: "Can't read {path}: {error}", "{path} isn't a file.", `too_big`.
[[nodiscard]] std::expected<UploadFile, StepError> check_upload_file(
    const std::filesystem::path& path, std::string shown, std::uint64_t most,
    std::string_view too_big);

// The bytes of the file, opened only now: what was opened is checked again (a regular file, not
// one of the program's own or a hidden folder's under another name), since the path may lead
// elsewhere than when the card was shown; at most `most` bytes are read. A file that can't be
// opened or read gives the retryable "Can't read {path}: {error}".
[[nodiscard]] std::expected<std::string, StepError> read_upload_file(const UploadFile& file,
                                                                     std::uint64_t most,
                                                                     std::string_view too_big);

}  // namespace talvick::pipelines::registry
