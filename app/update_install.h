// Installing an update on this system: the release replaces the program file itself (the path
// read when the program started; files beside it are not updated), and the program restarts
// into it with exec, keeping its process id and arguments.
//
// Order: a temporary file beside the program (an unwritable folder fails here, before any
// download), the download into it hashed as it is written and synced, the signature check, the
// old file's mode, a hard link of the old file as "{name}.previous", the rename over the program.
// Every failure before the rename removes the temporary file and leaves the program untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/update_fetch.h"
#include "app/update_signature.h"
#include "core/result.h"

namespace talvick::app {

// The old program's copy beside it while a restart may still fail: "{program}.previous".
[[nodiscard]] std::filesystem::path previous_copy_of(const std::filesystem::path& program);

// The downloaded release in its temporary file beside the program; removed with this object
// unless it was moved into place.
class StagedUpdate {
 public:
  StagedUpdate(std::filesystem::path program, std::filesystem::path temp, FileHash hash)
      : program_(std::move(program)), temp_(std::move(temp)), hash_(hash) {}
  StagedUpdate(StagedUpdate&& o) noexcept;
  StagedUpdate(const StagedUpdate&) = delete;
  ~StagedUpdate();

  [[nodiscard]] const std::filesystem::path& temp() const { return temp_; }
  [[nodiscard]] const FileHash& hash() const { return hash_; }

  // Checks the signature, then puts the file in the program's place with the old file's mode,
  // keeping the old file as its previous copy.
  [[nodiscard]] core::Status verify_and_replace(const MinisignKey& key,
                                                const MinisignSignature& signature,
                                                std::string_view version);

 private:
  std::filesystem::path program_;
  std::filesystem::path temp_;  // empty once moved into place
  FileHash hash_{};
};

// Progress of a download: bytes received so far, and the announced total (none without one).
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t>)>;

// Downloads the release at `url` into a temporary file beside `program`.
[[nodiscard]] core::Result<StagedUpdate> download_update(UpdateFetcher& fetcher,
                                                         const std::string& url,
                                                         const std::string& user_agent,
                                                         const std::filesystem::path& program,
                                                         const DownloadProgress& progress);

// Execs `program` with `args` (args[0] included). Descriptors above 2 are closed on exec; the
// single-instance listener is not released first, so a failed exec leaves it serving. Returns
// only on failure.
[[nodiscard]] core::Status restart_program(const std::filesystem::path& program,
                                           const std::vector<std::string>& args);

// Puts the previous copy back in the program's place (after a failed restart).
[[nodiscard]] core::Status restore_previous_copy(const std::filesystem::path& program);

// Deletes the previous copy, once the restarted program has set up.
void remove_previous_copy(const std::filesystem::path& program);

}  // namespace talvick::app
