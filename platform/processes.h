// The computer's processes and machine-wide counters, read from /proc and /sys.
//
// Every read goes under one root folder ("/" for the running system), so that tests can read a
// recorded tree of the same files: <root>/proc/<pid>/{stat,status,io,exe,cmdline},
// <root>/proc/{stat,meminfo,net/dev}, <root>/sys/class/net/<name>/device and
// <root>/etc/login.defs. Nothing here keeps state between calls except the few constants of the
// system (clock ticks, page size, the range of login user ids), read once per reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace talvick::platform {

// One process as its stat file tells it.
struct ProcStat {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  // The kernel's short name (at most 15 bytes), taken up to the last ")".
  std::string comm;
  // User plus system time, in clock ticks.
  std::uint64_t cpu_ticks = 0;
  // When the process started, in clock ticks after boot; with the pid it names one process.
  std::uint64_t start_ticks = 0;
  std::uint64_t rss_bytes = 0;
  bool kernel_thread = false;
};

// Cumulative bytes a process made the storage layer read and write.
struct ProcIo {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
};

// The facts of a process that stay while it lives: read once per (pid, start time).
struct ProcIdentity {
  std::optional<std::string> exe;   // the program file; none when not readable
  std::vector<std::string> args;    // the command line, at most 64 KiB of it
  std::optional<std::uint32_t> uid; // the real user id
};

// Machine CPU time from /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;  // idle plus iowait
  std::uint64_t cores = 0; // the cpuN lines
};

struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};

// The cumulative byte counters of one network interface.
struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  // The interface has a device behind it (/sys/class/net/<name>/device): a real adapter.
  bool has_device = false;
};

class ProcReader {
 public:
  explicit ProcReader(std::filesystem::path root = "/");

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::uint64_t ticks_per_second() const { return ticks_per_second_; }
  [[nodiscard]] std::uint64_t page_size() const { return page_size_; }
  // UID_MIN … UID_MAX of login.defs (1000 … 60000 without the file): the ids of people.
  [[nodiscard]] std::uint32_t login_uid_min() const { return uid_min_; }
  [[nodiscard]] std::uint32_t login_uid_max() const { return uid_max_; }

  // The ids of the folders of /proc that are numbers, in the order the folder lists them.
  [[nodiscard]] std::vector<std::uint32_t> pids() const;
  // None when the process is gone or its file can't be read or parsed.
  [[nodiscard]] std::optional<ProcStat> stat(std::uint32_t pid) const;
  // None when not readable (another user's process).
  [[nodiscard]] std::optional<ProcIo> io(std::uint32_t pid) const;
  [[nodiscard]] ProcIdentity identity(std::uint32_t pid) const;

  [[nodiscard]] CpuTimes cpu_times() const;
  [[nodiscard]] MemoryFigures memory() const;
  [[nodiscard]] std::vector<InterfaceCounters> interfaces() const;

 private:
  std::filesystem::path root_;
  std::string proc_;  // <root>/proc, as text
  // The open <root>/proc folder: per-process files are opened relative to it.
  std::shared_ptr<const int> proc_fd_;
  std::uint64_t ticks_per_second_ = 100;
  std::uint64_t page_size_ = 4096;
  std::uint32_t uid_min_ = 1000;
  std::uint32_t uid_max_ = 60000;
};

// Reads /proc/<pid>/stat of the same processes tick after tick, keeping each file open between
// reads: reading an open file again spares the kernel the path walk and the open. A kept file
// always shows the process it was opened for; when that process has ended (its pid perhaps
// taken by a new one) the read fails, and the file is opened afresh once. At most `max_open`
// files stay open (a quarter of this process's file limit when 0); the others are opened per
// read, and so is every file of a recorded tree (only the kernel's files fail when their
// process ends).
class StatFiles {
 public:
  explicit StatFiles(const ProcReader& reader, std::size_t max_open = 0);
  ~StatFiles();
  StatFiles(const StatFiles&) = delete;
  StatFiles& operator=(const StatFiles&) = delete;

  [[nodiscard]] std::optional<ProcStat> stat(std::uint32_t pid);
  // Closes the files of the processes not read since the previous sweep.
  void sweep();
  [[nodiscard]] std::size_t open_files() const { return open_.size(); }

 private:
  struct Open {
    int fd = -1;
    bool read = false;
  };
  int proc_fd_ = -1;
  std::uint64_t page_size_ = 4096;
  std::size_t max_open_ = 0;
  std::unordered_map<std::uint32_t, Open> open_;
};

// The TCP sockets listening on one port (IPv4 and IPv6), matched to the processes that hold them
// through /proc/<pid>/fd.
struct PortListeners {
  std::vector<std::uint32_t> pids;        // ascending, each once
  // Owners of listening sockets whose process couldn't be found (another user's processes,
  // whose open files can't be read).
  std::vector<std::uint32_t> other_uids;
};
// Fails with "couldn't read the TCP table ({})" when neither table can be read.
[[nodiscard]] core::Result<PortListeners> listeners_on_port(const ProcReader& reader,
                                                            std::uint16_t port);

// A process's environment ("NAME=value" entries) and working folder; none when unreadable.
[[nodiscard]] std::optional<std::vector<std::string>> process_environment(const ProcReader& reader,
                                                                          std::uint32_t pid);
[[nodiscard]] std::optional<std::string> process_working_folder(const ProcReader& reader,
                                                                std::uint32_t pid);

// Ends one process of this user with SIGTERM, through a pidfd so that a reused pid is never
// signalled: gone already, or now another program than `name` (its program file's name, or its
// short name, compared without regard to ASCII case), counts as done. Another user's process:
// "Another account on this computer runs it."; a refusal: "The system didn't let Talvick end {}".
// Does not wait for the process to be gone.
[[nodiscard]] core::Status end_process_checked(std::uint32_t pid, std::string_view name);

// Parses the text of /proc/<pid>/stat; none when it is not one.
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view text,
                                                      std::uint64_t page_size);

}  // namespace talvick::platform
