// Folder watching with inotify: one inotify instance per watched folder, read without blocking.
#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>

#include "core/files.h"

namespace talvick::platform {

namespace fs = std::filesystem;

namespace {

// Every change to an entry of the folder that can alter its name, type, size or modified time,
// and the events that say the folder itself has gone from its path.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

// The events that end a watch: its folder was removed or moved, its file system unmounted, or
// the kernel dropped the watch.
constexpr std::uint32_t kEndMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// One drain reads at most this many buffers; a folder busier than that counts as changed all
// over, and what is left stays queued for the next drain.
constexpr int kMostReadsPerDrain = 64;

// File systems whose contents change without the kernel seeing it (other machines, or the
// file system's own process): inotify stays silent there, so a watch would only mislead.
constexpr std::array<std::uint64_t, 13> kRemoteFileSystems = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE (sshfs, gvfs, rclone, …)
    0x00C36400,  // Ceph
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x01021997,  // 9P
    0x73757245,  // Coda
    0x564C,      // NCP
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
};

core::ErrorKind kind_of(int err) {
  switch (err) {
    case ENOENT:
      return core::ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return core::ErrorKind::PermissionDenied;
    case ENOTDIR:
      return core::ErrorKind::InvalidInput;
    case ENOSPC:
    case EMFILE:
    case ENFILE:
      return core::ErrorKind::Unavailable;
    default:
      return core::ErrorKind::Io;
  }
}

std::unexpected<core::Error> os_failure(int err) {
  // inotify reports its own limits with errors whose usual texts mislead.
  if (err == ENOSPC)
    return core::fail(kind_of(err), "the system's limit of inotify watches is reached");
  if (err == EMFILE)
    return core::fail(kind_of(err), "the system's limit of inotify instances is reached");
  return core::fail(kind_of(err), core::errno_text(err));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class InotifyFolderWatch final : public FolderWatch {
 public:
  InotifyFolderWatch(int fd, fs::path folder, const struct stat& identity)
      : fd_(fd), folder_(std::move(folder)), identity_(identity) {}
  ~InotifyFolderWatch() override { ::close(fd_); }
  InotifyFolderWatch(const InotifyFolderWatch&) = delete;
  InotifyFolderWatch& operator=(const InotifyFolderWatch&) = delete;

  FolderChanges drain() override {
    FolderChanges out;
    if (!ended_) read_events(out);
    // The path may name another folder now (a link pointed elsewhere, a folder mounted over it)
    // while the watched one still exists and stays silent.
    if (!ended_) {
      struct stat now {};
      if (::stat(folder_.c_str(), &now) != 0 || !same_file(now, identity_)) ended_ = true;
    }
    out.ended = ended_;
    return out;
  }

 private:
  void read_events(FolderChanges& out) {
    alignas(struct inotify_event) std::array<char, 16384> buffer;
    std::set<std::string, std::less<>> seen;
    for (int reads = 0;; ++reads) {
      if (reads == kMostReadsPerDrain) {
        out.whole_folder = true;
        return;
      }
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        ended_ = true;
        return;
      }
      for (std::size_t at = 0; at + sizeof(struct inotify_event) <= static_cast<std::size_t>(n);) {
        struct inotify_event event {};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name = buffer.data() + at + sizeof event;
        at += sizeof event + event.len;
        if (event.mask & IN_Q_OVERFLOW) out.whole_folder = true;
        if (event.mask & kEndMask) ended_ = true;
        if (event.len == 0) {
          // An event of the folder itself: its permissions or owner changed, which can make it
          // unreadable.
          if (event.mask & IN_ATTRIB) out.whole_folder = true;
          continue;
        }
        std::string_view text(name, ::strnlen(name, event.len));
        if (seen.insert(std::string(text)).second) out.names.emplace_back(text);
      }
    }
  }

  int fd_;
  fs::path folder_;
  struct stat identity_;
  bool ended_ = false;
};

}  // namespace

core::Result<std::unique_ptr<FolderWatch>> open_folder_watch(const fs::path& folder) {
  struct stat before {};
  if (::stat(folder.c_str(), &before) != 0) return os_failure(errno);
  if (!S_ISDIR(before.st_mode)) return os_failure(ENOTDIR);
  struct statfs place {};
  if (::statfs(folder.c_str(), &place) != 0) return os_failure(errno);
  for (std::uint64_t remote : kRemoteFileSystems)
    if (static_cast<std::uint64_t>(static_cast<std::uint32_t>(place.f_type)) == remote)
      return core::fail(core::ErrorKind::Unsupported,
                        "changes on this file system can't be watched");
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  if (::inotify_add_watch(fd, folder.c_str(), kWatchMask) < 0) {
    int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  // The watch must be on the folder that was looked at: another may have taken its path.
  struct stat after {};
  if (::stat(folder.c_str(), &after) != 0 || !same_file(before, after)) {
    ::close(fd);
    return core::fail(core::ErrorKind::Busy, "the folder was replaced while the watch opened");
  }
  return std::make_unique<InotifyFolderWatch>(fd, folder, before);
}

}  // namespace talvick::platform
