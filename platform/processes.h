// The computer's processes and machine-wide counters, read from /proc and /sys.
//
// Every read goes under one root folder ("/" for the running system), so that tests can read a
// recorded tree of the same files: <root>/proc/<pid>/{stat,status,io,exe,cmdline},
// <root>/proc/{stat,meminfo,net/dev}, <root>/sys/class/net/<name>/device and
// <root>/etc/login.defs. Nothing here keeps state between calls except the few constants of the
// system (clock ticks, page size, the range of login user ids), read once per reader.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
  std::uint32_t threads = 0;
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
// files stay open (when 0: a quarter of this process's file limit, whose soft value is first
// raised towards the hard one, up to 16,384); the others are opened per
// read, and so is every file of a recorded tree (only the kernel's files fail when their
// process ends).
//
// Formatting a stat file is most of what the kernel does for a tick, so a process with one
// thread also keeps its /proc/<pid>/schedstat open, a far shorter text that changes whenever
// that thread has run (or waited to run). While it stays the same, and the process's parent is
// still there, the process can't have used CPU time, started a thread, run another program or
// been given a new parent: the previous stat is given again. Its memory figure is the one
// thing that could move meanwhile (the kernel reclaiming pages), so such a process's stat is
// read afresh at least every `refresh_every` reads.
class StatFiles {
 public:
  static constexpr std::uint32_t kRefreshEvery = 10;
  explicit StatFiles(const ProcReader& reader, std::size_t max_open = 0,
                     std::uint32_t refresh_every = kRefreshEvery);
  ~StatFiles();
  StatFiles(const StatFiles&) = delete;
  StatFiles& operator=(const StatFiles&) = delete;

  [[nodiscard]] std::optional<ProcStat> stat(std::uint32_t pid);
  // Closes the files of the processes not read since the previous sweep.
  void sweep();
  // The processes whose stat file is kept open.
  [[nodiscard]] std::size_t open_files() const { return open_.size(); }
  // Reads answered with the previous stat since this object was made.
  [[nodiscard]] std::uint64_t repeated_reads() const { return repeated_; }

 private:
  struct Open {
    int fd = -1;
    int sched_fd = -1;  // /proc/<pid>/schedstat; -1 while not open
    bool sched_tried = false;
    bool read = false;
    // This read's schedstat was taken before its stat, so `last` may stand for it.
    bool sched_fresh = false;
    bool staggered = false;
    std::uint8_t sched_len = 0;
    std::uint32_t repeats = 0;
    std::array<char, 64> sched{};
    std::optional<ProcStat> last;  // only while the process has one thread
  };
  // -1: no schedstat to go by; 0: the same as at the previous read; 1: changed.
  int poll_schedstat(Open& f);
  void keep(std::uint32_t pid, Open& f, const std::optional<ProcStat>& st);
  void close_files(Open& f);
  [[nodiscard]] bool parent_unchanged(std::uint32_t ppid) const;

  int proc_fd_ = -1;
  std::uint64_t page_size_ = 4096;
  std::size_t max_open_ = 0;  // files, stat and schedstat together
  std::size_t files_ = 0;
  std::uint32_t refresh_every_ = kRefreshEvery;
  std::uint64_t repeated_ = 0;
  std::unordered_map<std::uint32_t, Open> open_;
  // Processes whose kept files were closed in this and the previous pass: their children may
  // have a new parent.
  std::unordered_set<std::uint32_t> ended_, ended_before_;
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

// What names one process for the length of its life: its pid with the start time the kernel
// gave it (a later process under a reused pid has another), and the program it runs.
struct ProcessKey {
  std::uint32_t pid = 0;
  // The program file's name, or the kernel's short name; compared without regard to ASCII case.
  std::string name;
  // /proc/<pid>/stat field 22; when set, a process that started at another time is not this one.
  std::optional<std::uint64_t> start_ticks;
  // The full program path; when set, a process running another program file is not this one.
  std::optional<std::string> exe;
};

// The key of a running process as /proc shows it now; none when it is gone.
[[nodiscard]] std::optional<ProcessKey> read_process_key(std::uint32_t pid);

enum class EndSignal { Terminate, Kill };

// Signals one process of this user through a pidfd (pidfd_open, then pidfd_send_signal), so
// that a reused pid is never signalled: the process's files are read while the pidfd holds it,
// and only when it still lives afterwards do they tell of that process. Gone already, or now
// another process than `key` names (another name, start time or program file), counts as done.
// Another user's process: "Another account on this computer runs it."; a refusal: "The system
// didn't let Talvick end {}". Does not wait for the process to be gone.
[[nodiscard]] core::Status end_process_checked(const ProcessKey& key, EndSignal signal);

// The same with the name alone, ending the process with SIGTERM.
[[nodiscard]] core::Status end_process_checked(std::uint32_t pid, std::string_view name);

// Parses the text of /proc/<pid>/stat; none when it is not one.
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view text,
                                                      std::uint64_t page_size);

}  // namespace talvick::platform
