#include "app/migration.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "core/diag.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "core/text.h"

namespace talvick::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOldName = "com.orvane.app";
constexpr std::string_view kNewName = "app.talvick";
constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                    'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr int kLockedWaitMs = 5000;

core::Error io_error(int err) { return core::Error{core::ErrorKind::Io, core::errno_text(err)}; }

// An existing directory, links followed (an old folder that links to a directory counts).
bool is_dir_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool status_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fs::path sibling(const fs::path& dir, std::string_view suffix) {
  return dir.parent_path() / (dir.filename().string() + std::string(suffix));
}

// Opens a file for reading only when it still is a regular file: a link or a FIFO put in its
// place after the listing is refused rather than followed or waited on.
int open_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool has_sqlite_header(const fs::path& path) {
  int fd = open_regular(path);
  if (fd < 0) return false;
  char head[16];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof head && std::memcmp(head, kSqliteHeader, sizeof head) == 0;
}

core::Status copy_plain_file(const fs::path& from, const fs::path& to) {
  int in = open_regular(from);
  if (in < 0) return std::unexpected(io_error(errno));
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(io_error(err));
  }
  char buffer[1 << 16];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) return std::unexpected(io_error(err));
  return {};
}

core::Status vacuum_into(const fs::path& from, const fs::path& to) {
  if (!core::is_valid_utf8(to.string()))
    return core::fail(core::ErrorKind::InvalidInput, "path isn't UTF-8");
  auto db = TRY(core::Database::open(from, core::OpenMode::ReadWrite, core::UriNames::Refused));
  TRY(db.set_busy_timeout(kLockedWaitMs));
  TRY(db.execute("VACUUM INTO ?1", to.string()));
  return {};
}

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

std::vector<FolderPair> migration_pairs() {
  std::vector<FolderPair> pairs;
  for (auto base : {core::data_base(), core::local_base(), core::config_base()}) {
    if (!base) continue;
    FolderPair pair{*base / kOldName, *base / kNewName};
    bool seen = false;
    for (const auto& p : pairs) seen = seen || p == pair;
    if (!seen) pairs.push_back(std::move(pair));
  }
  return pairs;
}

std::optional<std::string> migrate_pairs(const std::vector<FolderPair>& pairs,
                                         const core::Clock& clock) {
  if (pairs.empty()) return std::nullopt;
  const FolderPair& gate = pairs.front();
  if (status_readable(gate.new_dir) || !is_dir_followed(gate.old_dir)) return std::nullopt;

  std::vector<const FolderPair*> order;
  for (std::size_t i = 1; i < pairs.size(); ++i) order.push_back(&pairs[i]);
  order.push_back(&gate);

  for (const FolderPair* pair : order) {
    if (!is_dir_followed(pair->old_dir)) continue;
    if (status_readable(pair->new_dir)) {
      const core::Millis now = std::max<core::Millis>(clock.now_ms(), 0);
      const fs::path aside = sibling(pair->new_dir, fmt::format(".before-orvane-data-{}", now));
      std::error_code ec;
      fs::rename(pair->new_dir, aside, ec);
      if (ec) return fmt::format("{}: {}", pair->new_dir.string(), ec.message());
    }
    const fs::path working = sibling(pair->new_dir, ".copying");
    remove_tree(working);
    core::Status copied = migrate_data_folder(pair->old_dir, working, TopLevel::Yes);
    if (copied) {
      std::error_code ec;
      fs::rename(working, pair->new_dir, ec);
      if (ec) copied = core::fail(core::ErrorKind::Io, ec.message());
    }
    if (!copied) {
      remove_tree(working);
      return fmt::format("{}: {}", pair->old_dir.string(), copied.error().message);
    }
  }
  return std::nullopt;
}

void migrate_earlier_data(const core::Clock& clock) {
  // Without a home folder there is no account to bring data over for; an empty HOME counts.
  if (std::getenv("HOME") == nullptr) return;
  if (auto message = migrate_pairs(migration_pairs(), clock))
    core::diag("talvick: ", "couldn't bring over Orvane's data: " + *message);
}

core::Status migrate_data_folder(const fs::path& source, const fs::path& target, TopLevel top) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());

  std::vector<std::string> databases;
  std::vector<std::string> plain;
  fs::directory_iterator it(source, ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return core::fail(core::ErrorKind::Io, ec.message());
    const std::string name = it->path().filename().string();
    // lstat: a link is never followed, and only directories and regular files are copied; a
    // FIFO would block the copy (and start-up) until someone wrote to it.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return core::fail(core::ErrorKind::Io, ec.message());
    if (fs::is_directory(status)) {
      if (top == TopLevel::Yes && name == "run") continue;
      TRY(migrate_data_folder(source / name, target / name, TopLevel::No));
    } else if (fs::is_regular_file(status)) {
      (has_sqlite_header(source / name) ? databases : plain).push_back(name);
    }
  }
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());

  std::set<std::string> side_files;
  for (const auto& db : databases) {
    TRY(vacuum_into(source / db, target / db));
    for (const char* suffix : {"-wal", "-shm", "-journal"}) side_files.insert(db + suffix);
  }
  for (const auto& name : plain) {
    if (side_files.contains(name)) continue;
    TRY(copy_plain_file(source / name, target / name));
  }
  return {};
}

}  // namespace talvick::app
