/*
 * Wraps POSIX file calls and turns errno into a Result error. Descriptors sit in a small owner
 * that closes them on return, and errno is copied before a cleanup unlink could overwrite it.
 * Replacing or moving a file works through a second name in the same folder, which is removed
 * again if a later step fails.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/random.h"

namespace talvick::core {

// GNU strerror_r may return a fixed string and leave buf untouched, so the text comes from its
// return value.
std::string errno_text(int err) {
  char buf[256];
  return std::string(::strerror_r(err, buf, sizeof buf));
}

std::uint64_t file_modified_ms(const struct stat& st) {
  // Cast to unsigned, a negative time would wrap to a huge one. Otherwise 5 s and 1,999,999 ns
  // give 5001.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
}

namespace {

Error io_error(int err) {
  return Error(err == ENOENT ? ErrorKind::NotFound
               : err == EACCES || err == EPERM ? ErrorKind::PermissionDenied
                                               : ErrorKind::Io,
               errno_text(err));
}

// Copying an Fd would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(io_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Staying in the target's folder keeps the rename within one filesystem, as rename requires.
  auto tmp = dir / ("." + path.filename().string() + "." + random_hex(4) + ".tmp");
  {
    // O_EXCL makes a name clash fail instead of overwriting another writer's temporary file.
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                static_cast<mode_t>(mode))};
    if (f.fd < 0) return std::unexpected(io_error(errno));
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto n = ::write(f.fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(io_error(err));
      }
      // A write may take fewer bytes than asked: if 4 of 10 go out, the next turn sends the other
      // 6.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must be on disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(f.fd) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(io_error(err));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io_error(err));
  }
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The new content is already in place, so a failed folder sync isn't reported.
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

Result<fs::path> set_aside_unreadable(const fs::path& path, std::int64_t now_ms) {
  const std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.filename().string() + ".unreadable-" + stamp;
  // Tries the bare name, then " 2" up to " 999"; if all are taken the answer is an EEXIST error.
  for (int n = 1; n < 1000; ++n) {
    fs::path aside = path.parent_path() / (n == 1 ? base : base + " " + std::to_string(n));
    // A hard link never replaces what is there, unlike a rename.
    if (::link(path.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_error(errno));
    }
    // Until this succeeds both names point at the same file, so undoing means dropping only the
    // new one.
    if (::unlink(path.c_str()) != 0) {
      const int err = errno;
      ::unlink(aside.c_str());
      return std::unexpected(io_error(err));
    }
    return aside;
  }
  return std::unexpected(io_error(EEXIST));
}

Status sync_file_data(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(io_error(errno));
  while (::fdatasync(f.fd) != 0) {
    if (errno != EINTR) return std::unexpected(io_error(errno));
  }
  return {};
}

Status ensure_dir(const fs::path& dir, fs::perms mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(ErrorKind::Io, errno_text(ENOTDIR));
  }
  // The root is its own parent, so comparing the two ends the recursion.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    TRY(ensure_dir(parent, mode));
  }
  // Another process may create the folder after the stat, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return std::unexpected(io_error(errno));
  return {};
}

}  // namespace talvick::core
