// File helpers: whole-file reads, atomic settings writes, folder creation, modification times.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvick::core {

namespace fs = std::filesystem;

// The whole file as bytes. A missing file is ErrorKind::NotFound.
[[nodiscard]] Result<std::string> read_file(const fs::path& path);

// Replaces `path` with `bytes` atomically: a temporary file beside the target, written and
// fsynced, then renamed over it (and the folder fsynced). Readers see the old or the new content,
// never a part. `mode` is the new file's permission bits.
[[nodiscard]] Status write_file_atomic(const fs::path& path, std::string_view bytes,
                                       fs::perms mode = fs::perms::owner_read |
                                                        fs::perms::owner_write);

// Moves a file that could not be read out of the way before it is written anew, keeping its bytes:
// `path` becomes "<name>.unreadable-<UTC time as YYYYMMDDTHHMMSSZ>" beside it (" 2", " 3", … added
// when that name is taken; an existing file is never replaced). Answers the new path; a missing
// file is ErrorKind::NotFound.
[[nodiscard]] Result<fs::path> set_aside_unreadable(const fs::path& path, std::int64_t now_ms);

// Makes what was written to the file so far (by any descriptor of this process) reach the disk:
// opens it, fdatasync, closes. A missing file is ErrorKind::NotFound.
[[nodiscard]] Status sync_file_data(const fs::path& path);

// Creates the folder and its missing parents; new folders get `mode`.
[[nodiscard]] Status ensure_dir(const fs::path& dir,
                                fs::perms mode = fs::perms::owner_all);

// The last-write time of `st` in milliseconds since 1970 (fractions of a millisecond dropped); 0
// for a time before 1970. The file-writing steps record it and their undo compares it.
[[nodiscard]] std::uint64_t file_modified_ms(const struct stat& st);

// The system's text for errno `err` ("No such file or directory").
[[nodiscard]] std::string errno_text(int err);

}  // namespace talvick::core
