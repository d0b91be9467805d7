// A recorded /proc and /sys tree under a folder, for readers pointed at that folder as their
// root: processes of any user, kernel threads, reused pids, interfaces with and without a
// device, and the login.defs that tells people's user ids from system ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvick::platform::fake {

struct RecordedProcess {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 1;
  std::string comm;
  std::uint64_t utime = 0;  // clock ticks
  std::uint64_t stime = 0;
  std::uint64_t start_ticks = 100;
  std::uint64_t rss_pages = 0;
  std::uint32_t uid = 0;
  bool kernel_thread = false;
  std::optional<std::string> exe;           // none: the link is missing (not readable)
  std::vector<std::string> args;
  std::optional<std::uint64_t> read_bytes;  // none: no io file (another user's process)
  std::uint64_t write_bytes = 0;
};

class ProcTree {
 public:
  explicit ProcTree(std::filesystem::path root);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // Writes (or rewrites) the process's files.
  void put(const RecordedProcess& p) const;
  void remove(std::uint32_t pid) const;
  // /proc/stat: one "cpu" line from the totals and `cores` "cpuN" lines.
  void cpu(std::uint64_t busy, std::uint64_t idle, std::uint64_t iowait, int cores) const;
  void meminfo(std::uint64_t total_kib, std::uint64_t available_kib, std::uint64_t swap_total_kib,
               std::uint64_t swap_free_kib) const;
  struct Interface {
    std::string name;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    bool device = false;
  };
  void interfaces(const std::vector<Interface>& list) const;
  void login_defs(std::uint32_t uid_min, std::uint32_t uid_max) const;
  // A file of any text under the root (a desktop entry, a dpkg list…).
  void file(const std::filesystem::path& relative, const std::string& text) const;

 private:
  std::filesystem::path root_;
};

}  // namespace talvick::platform::fake
