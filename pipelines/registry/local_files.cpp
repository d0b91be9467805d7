/*
 * Describes files a step has saved and vets files a step is about to send. Sending takes two
 * calls: check_upload_file judges the path and returns an UploadFile, and read_upload_file later
 * opens that path and repeats the checks that matter on the descriptor, because the file may have
 * changed in between. Failures travel as StepError values, with read_failure marking those worth
 * another try. The path helpers work on text views and do not touch the disk.
 */
#include "pipelines/registry/local_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unicode.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::registry {

namespace fs = std::filesystem;

namespace {

// Trailing separators and trailing "." parts removed; a lone root stays.
std::string_view trim_trailing(std::string_view path) {
  // Each pass strips slashes, then the dot of a final "/.", whose slash falls to the next pass:
  // "a/./" becomes "a/.", "a/", then "a". "/." ends as "/", and a lone "." is left for the caller.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    return path;
  }
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Files the system makes up on the fly, and devices: never sent anywhere.
bool under_system_folder(const fs::path& path) {
  // Normalising first makes "/tmp/../proc/x" count as "/proc/x". The slash added in the comparison
  // keeps a name such as "/devices" from matching "/dev". A relative path does not match, so
  // callers also test the resolved one.
  const std::string text = path.lexically_normal().string();
  for (std::string_view root : {"/proc", "/sys", "/dev"})
    if (text == root || text.starts_with(std::string(root) + "/")) return true;
  return false;
}

StepError refusal(std::string message) { return not_retryable(std::move(message)); }
// Differs from refusal only in being retryable: the system would not open or read the file this
// time, which may pass.
StepError read_failure(const UploadFile& file, int error) {
  StepError e = not_retryable(fmt::format("Can't read {}: {}", file.shown, errno_text(error)));
  e.retryable = true;
  return e;
}

// Owns the descriptor and closes it on every return path. Copying is deleted so that it is closed
// just once; a negative value from a failed open is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Both results are views into the caller's text, which must outlive them. "/a/b/" gives "/a" and
// "b", "b" gives an empty folder and "b", and "a/.." gives "a" and an empty name.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  std::string_view t = trim_trailing(path);
  if (t.empty() || t == "/" || t == ".") return {{}, {}};
  std::size_t slash = t.rfind('/');
  std::string_view last = slash == std::string_view::npos ? t : t.substr(slash + 1);
  std::string_view folder;
  // For "/b" the part before the slash is empty, so the root itself is kept as the folder.
  if (slash == 0) {
    folder = t.substr(0, 1);
  } else if (slash != std::string_view::npos) {
    // Trimmed again for repeated separators: "a//b" splits at the second slash and leaves "a/",
    // which becomes "a".
    folder = trim_trailing(t.substr(0, slash));
  }
  if (last == "..") last = {};
  return {folder, last};
}

core::Json saved_file_output(const fs::path& path, std::uint64_t size, std::string_view change,
                             std::int64_t detected_at_ms) {
  std::string text = shown_path(path);
  // Folder and name point into text, so text must stay unchanged until the item is built.
  auto [folder, name] = split_last(text);
  std::string stem(name), ext;
  // With no extension dot the stem is the whole name and the extension stays empty.
  if (auto dot = extension_dot(name)) {
    stem = std::string(name.substr(0, *dot));
    ext = core::to_lower(name.substr(*dot + 1));
  }
  return core::Json{{"path", text},
                    {"name", std::string(name)},
                    {"stem", stem},
                    {"ext", ext},
                    {"folder", std::string(folder)},
                    {"size", size},
                    {"change", std::string(change)},
                    {"detectedAt", detected_at_ms}};
}

std::string couldnt_create_message(const fs::path& path, std::string_view error) {
  return "Couldn't create " + shown_path(path) + ": " + std::string(error);
}

std::string couldnt_save_message(const fs::path& path, std::string_view error) {
  return "Couldn't save " + shown_path(path) + ": " + std::string(error);
}

std::expected<UploadFile, StepError> check_upload_file(const fs::path& path, std::string shown,
                                                       std::uint64_t most,
                                                       std::string_view too_big) {
  // Comes first because the system calls below take a C string and would stop at the NUL, judging
  // a different path.
  if (holds_nul(path)) return std::unexpected(refusal(std::string(kNulInPath)));
  // The path may come from an earlier step: the file steps' guard holds here too.
  if (auto refused = guard_hidden_folders(path)) return std::unexpected(refusal(*refused));
  std::error_code ec;
  // Catches a link that leads into a system folder. If resolving fails, only the path as written
  // is judged here, and the stat below still has to succeed.
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (under_system_folder(path) || (!ec && under_system_folder(resolved)))
    return std::unexpected(refusal(fmt::format("{} isn't a file.", shown)));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(refusal(fmt::format("Can't read {}: {}", shown, errno_text(errno))));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(refusal(fmt::format("{} isn't a file.", shown)));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > most) return std::unexpected(refusal(std::string(too_big)));
  std::string name = path.has_filename() ? shown_path(path.filename()) : std::string();
  if (name.empty()) name = "file";
  return UploadFile{path, std::move(shown), std::move(name), size};
}

std::expected<std::string, StepError> read_upload_file(const UploadFile& file, std::uint64_t most,
                                                       std::string_view too_big) {
  // O_NONBLOCK keeps the open from hanging if the path has become a pipe with no writer; the
  // regular-file check below then refuses it.
  Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(read_failure(file, errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(read_failure(file, errno));
  if (!S_ISREG(opened.st_mode))
    return std::unexpected(refusal(fmt::format("{} isn't a file.", file.shown)));
  if (auto refused = guard_opened_file(fd.get(), file.path))
    return std::unexpected(refusal(*refused));
  // Refuses by the size at opening, before any bytes are read; the loop covers growth after that.
  if (static_cast<std::uint64_t>(opened.st_size) > most)
    return std::unexpected(refusal(std::string(too_big)));
  std::string bytes;
  // Pieces of 1 MiB, so the buffer goes past the limit by at most one piece. A file of exactly
  // `most` bytes passes: the loop runs once more, reads 0 bytes and stops.
  constexpr std::size_t kPiece = 1 << 20;
  // One byte past the limit is enough to tell a file that grew since.
  while (bytes.size() <= most) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kPiece);
    const ssize_t got = ::read(fd.get(), bytes.data() + at, kPiece);
    if (got < 0) {
      // Drops the unused piece, so a read interrupted by a signal is tried again at the same
      // offset.
      bytes.resize(at);
      if (errno == EINTR) continue;
      return std::unexpected(read_failure(file, errno));
    }
    // A read may return less than asked for; cutting back to what arrived keeps padding zeros out
    // of the result.
    bytes.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (bytes.size() > most) return std::unexpected(refusal(std::string(too_big)));
  return bytes;
}

}  // namespace talvick::pipelines::registry
