// Code-signature checks as this system offers them: package provenance. A program file that a
// Debian package installed is "verified" when its content still has the checksum the package
// recorded (the signer is the package's maintainer), "invalid" when it was changed since, and
// "unsigned" when no package lists it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace talvick::platform {

struct CodeVerdict {
  enum class Kind { Verified, Invalid, Unsigned, Unknown, Unsupported };
  Kind kind = Kind::Unknown;
  std::string text;  // the signer (verified) or the reason (invalid)
  friend bool operator==(const CodeVerdict&, const CodeVerdict&) = default;
};

inline constexpr std::string_view kChangedAfterInstall =
    "the file was changed after its package installed it";

// What identifies one version of a file: its size and its status-change time (which, unlike the
// modification time, no user can set).
struct FileKey {
  std::uint64_t size = 0;
  std::int64_t ctime = 0;
};

struct CodeCheck {
  CodeVerdict verdict;
  std::optional<FileKey> key;  // none when the file could not be opened
  bool from_cache = false;
};

class PackageChecker {
 public:
  // Files and the package database (var/lib/dpkg) are read under `root`.
  explicit PackageChecker(std::filesystem::path root = "/");

  // Opens the file once: its key comes from the open file, then `cached` may answer for that
  // key; otherwise the checksum is taken from the same open file.
  [[nodiscard]] CodeCheck check(
      const std::string& path,
      const std::function<std::optional<CodeVerdict>(const FileKey&)>& cached = {});

  // Paths that will be checked soon: the next read of the package lists looks for them too, so
  // that one read answers a whole queue.
  void expect(const std::vector<std::string>& paths);

  // Paths held for checks still to come (told of by expect, or answered by a read of the lists).
  [[nodiscard]] std::size_t held() const { return wanted_.size() + answered_.size(); }

 private:
  CodeCheck check_file(const std::string& path,
                       const std::function<std::optional<CodeVerdict>(const FileKey&)>& cached);
  // A checked path's entries go: when its answer came from elsewhere (the cache, or a file
  // already gone) nothing else would take them, and short-lived programs never come back.
  void forget(const std::string& path);
  struct Listed {
    std::string md5;
    std::string package;
  };
  // The package lists hold every file of every package (over 100,000 on a desktop); they are
  // read for the paths asked about and nothing else is kept.
  std::optional<Listed> find(const std::string& path);
  void read_lists();
  std::string maintainer(const std::string& package);

  std::filesystem::path root_;
  std::optional<bool> has_dpkg_;
  std::unordered_set<std::string> wanted_;  // without the leading slash
  std::unordered_map<std::string, std::optional<Listed>> answered_;
  std::unordered_map<std::string, std::string> maintainers_;
  bool status_read_ = false;
};

}  // namespace talvick::platform
