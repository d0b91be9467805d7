/*
 * Downloads a release into a hidden temporary file beside the program, swaps it in by rename and
 * execs the result. download_update hashes the bytes while writing them and hands the finished
 * file to a StagedUpdate, which owns it until verify_and_replace has checked the signature and
 * renamed it. restart_program comes next; if it returns, restore_previous_copy undoes the rename,
 * while remove_previous_copy gives up the chance to do so. The files share one folder, so link and
 * rename stay within one file system.
 */
#include "app/update_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/files.h"

namespace talvick::app {

namespace fs = std::filesystem;

namespace {

core::Error io(std::string_view what, int err) {
  return core::Error{core::ErrorKind::Io, fmt::format("{}: {}", what, core::errno_text(err))};
}

void set_cloexec_above_stderr() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) {
    // Without /proc the open descriptors can't be listed, so a fixed range is tried; fcntl on an
    // unused number just fails.
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // The entries . and .. leave *end on a dot and are skipped; own is closed by closedir below.
    if (*end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

}  // namespace

fs::path previous_copy_of(const fs::path& program) {
  return program.parent_path() / (program.filename().string() + ".previous");
}

// exchange leaves o.temp_ empty, so the moved-from object's destructor doesn't unlink the file
// that now belongs to this one.
StagedUpdate::StagedUpdate(StagedUpdate&& o) noexcept
    : program_(std::move(o.program_)), temp_(std::exchange(o.temp_, {})), hash_(o.hash_) {}

StagedUpdate::~StagedUpdate() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

core::Status StagedUpdate::verify_and_replace(const MinisignKey& key,
                                              const MinisignSignature& signature,
                                              std::string_view version) {
  TRY(verify_update_signature(key, signature, hash_, version));
  struct stat old {};
  if (::stat(program_.c_str(), &old) != 0) return std::unexpected(io("can't read the program file", errno));
  // Executable only now, after the check.
  if (::chmod(temp_.c_str(), old.st_mode & 07777) != 0)
    return std::unexpected(io("can't set the update's mode", errno));
  // link fails with EEXIST on an existing name, so a copy left from an earlier update goes first.
  const fs::path previous = previous_copy_of(program_);
  ::unlink(previous.c_str());
  if (::link(program_.c_str(), previous.c_str()) != 0)
    return std::unexpected(io("can't keep the old program", errno));
  // rename swaps the name in one step: a reader finds the old file or the new one, with no gap
  // between.
  if (::rename(temp_.c_str(), program_.c_str()) != 0) {
    int err = errno;
    ::unlink(previous.c_str());
    return std::unexpected(io("can't put the update in place", err));
  }
  temp_.clear();
  return {};
}

core::Result<StagedUpdate> download_update(UpdateFetcher& fetcher, const std::string& url,
                                           const std::string& user_agent, const fs::path& program,
                                           const DownloadProgress& progress) {
  std::string pattern =
      (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
  // mkostemp writes the chosen name over the X's in pattern, so guard has to copy it after this
  // call.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(io("can't write beside the program", errno));
  // From here the temporary file is removed on every way out but the last.
  struct Unlink {
    std::string path;
    ~Unlink() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } guard{pattern};
  FileHasher hasher;

  std::uint64_t downloaded = 0;
  int write_error = 0;
  auto fetched = fetcher.download(url, user_agent, [&](std::string_view piece, auto total) {
    // write may take only part of a piece: of 100 bytes, 60 written leaves done at 60 and the next
    // turn sends 40.
    for (std::size_t done = 0; done < piece.size();) {
      ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    hasher.update(piece);
    downloaded += piece.size();
    if (progress) progress(downloaded, total);
    return true;
  });
  int sync_error = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && !sync_error) sync_error = errno;
  // A failed write is reported ahead of fetched, whose error may only reflect the callback's
  // false.
  if (write_error) return std::unexpected(io("can't write the download", write_error));
  if (!fetched) return std::unexpected(fetched.error());
  if (sync_error) return std::unexpected(io("can't write the download", sync_error));
  guard.path.clear();
  return StagedUpdate(program, pattern, hasher.finish());
}

core::Status restart_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  set_cloexec_above_stderr();
  // exec discards unflushed stdio buffers, so pending output is written out now.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.c_str(), argv.data());
  return std::unexpected(io("can't start the new version", errno));
}

core::Status restore_previous_copy(const fs::path& program) {
  if (::rename(previous_copy_of(program).c_str(), program.c_str()) != 0)
    return std::unexpected(io("can't put the old program back", errno));
  return {};
}

void remove_previous_copy(const fs::path& program) {
  ::unlink(previous_copy_of(program).c_str());
}

}  // namespace talvick::app
