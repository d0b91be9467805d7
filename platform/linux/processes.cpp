#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

namespace talvick::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCmdline = 64 * 1024;
constexpr std::uint32_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

// Reads at most `limit` bytes of a file; none when it can't be opened. /proc files report a size
// of 0, so this reads until the end.
std::optional<std::string> read_small(const std::string& path, std::size_t limit = 1 << 20) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// The next blank-separated field of `rest`, which moves past it.
std::string_view next_field(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  std::size_t end = rest.find_first_of(" \t\n", start);
  std::string_view field = rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return field;
}

// The number after "Key:" on a line of a "Key: value" file, as the first number of the rest.
std::optional<std::uint64_t> keyed_number(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == text.npos ? text.npos : end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == ':') {
      std::string_view rest = line.substr(key.size() + 1);
      std::uint64_t v = 0;
      if (parse_number(next_field(rest), v)) return v;
      return std::nullopt;
    }
    if (end == text.npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

void read_login_defs(const fs::path& file, std::uint32_t& min, std::uint32_t& max) {
  auto text = read_small(file.string());
  if (!text) return;
  std::string_view all = *text;
  while (!all.empty()) {
    std::size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == all.npos ? std::string_view{} : all.substr(end + 1);
    std::string_view rest = line;
    std::string_view key = next_field(rest);
    std::uint32_t v = 0;
    if (key == "UID_MIN" && parse_number(next_field(rest), v)) min = v;
    if (key == "UID_MAX" && parse_number(next_field(rest), v)) max = v;
  }
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text, std::uint64_t page_size) {
  std::size_t open = text.find('(');
  std::size_t close = text.rfind(')');
  if (open == text.npos || close == text.npos || close < open) return std::nullopt;
  ProcStat out;
  std::string_view head = text.substr(0, open);
  if (!parse_number(next_field(head), out.pid)) return std::nullopt;
  out.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  // Fields from 3 (state) on; we want 4 ppid, 9 flags, 14 utime, 15 stime, 20 num_threads,
  // 22 starttime, 24 rss.
  std::uint64_t utime = 0, stime = 0;
  std::int64_t rss = 0;
  std::uint32_t flags = 0;
  // The kernel separates the fields by one space: a plain scan, the hot path of every tick.
  const char* p = rest.data();
  const char* const end = p + rest.size();
  for (int field = 3; field <= 24; ++field) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t')) ++p;
    const char* start = p;
    while (p < end && *p != ' ' && *p != '\n' && *p != '\t') ++p;
    std::string_view f(start, static_cast<std::size_t>(p - start));
    if (f.empty()) return std::nullopt;
    bool ok = true;
    switch (field) {
      case 4: ok = parse_number(f, out.ppid); break;
      case 9: ok = parse_number(f, flags); break;
      case 14: ok = parse_number(f, utime); break;
      case 15: ok = parse_number(f, stime); break;
      case 20: ok = parse_number(f, out.threads); break;
      case 22: ok = parse_number(f, out.start_ticks); break;
      case 24: ok = parse_number(f, rss); break;
      default: break;
    }
    if (!ok) return std::nullopt;
  }
  out.cpu_ticks = utime + stime;
  out.rss_bytes = rss > 0 ? static_cast<std::uint64_t>(rss) * page_size : 0;
  out.kernel_thread = (flags & kKernelThreadFlag) != 0 || out.pid == 2 || out.ppid == 2;
  return out;
}

ProcReader::ProcReader(fs::path root) : root_(std::move(root)), proc_((root_ / "proc").string()) {
  const int fd = ::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0)
    proc_fd_ = std::shared_ptr<const int>(new int(fd), [](const int* p) {
      ::close(*p);
      delete p;
    });
  if (long t = ::sysconf(_SC_CLK_TCK); t > 0) ticks_per_second_ = static_cast<std::uint64_t>(t);
  if (long p = ::sysconf(_SC_PAGESIZE); p > 0) page_size_ = static_cast<std::uint64_t>(p);
  read_login_defs(root_ / "etc" / "login.defs", uid_min_, uid_max_);
}

std::vector<std::uint32_t> ProcReader::pids() const {
  std::vector<std::uint32_t> out;
  DIR* dir = ::opendir(proc_.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    std::uint32_t pid = 0;
    std::string_view name = e->d_name;
    if (!name.empty() && name[0] >= '1' && name[0] <= '9' && parse_number(name, pid))
      out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

std::optional<ProcStat> ProcReader::stat(std::uint32_t pid) const {
  // The hot path of every tick: one open relative to /proc, one read into the stack.
  if (proc_fd_) {
    char path[32];
    auto [end, ec] = std::to_chars(path, path + 20, pid);
    std::memcpy(end, "/stat", 6);
    const int fd = ::openat(*proc_fd_, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    return parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(n)), page_size_);
  }
  auto text = read_small(proc_ + "/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  return parse_proc_stat(*text, page_size_);
}

std::optional<ProcIo> ProcReader::io(std::uint32_t pid) const {
  auto text = read_small(proc_ + "/" + std::to_string(pid) + "/io", 4096);
  if (!text) return std::nullopt;
  auto r = keyed_number(*text, "read_bytes");
  auto w = keyed_number(*text, "write_bytes");
  if (!r || !w) return std::nullopt;
  return ProcIo{*r, *w};
}

ProcIdentity ProcReader::identity(std::uint32_t pid) const {
  ProcIdentity out;
  const std::string dir = proc_ + "/" + std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir + "/exe", ec);
  if (!ec && !exe.empty()) {
    std::string text = exe.string();
    // A program file replaced or removed while it runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    // A program run from an anonymous memory file has no program file to name it.
    if (!text.starts_with("/memfd:")) out.exe = std::move(text);
  }
  if (auto cmd = read_small(dir + "/cmdline", kMaxCmdline)) {
    std::string_view all = *cmd;
    while (!all.empty()) {
      std::size_t end = all.find('\0');
      out.args.emplace_back(all.substr(0, end));
      if (end == all.npos) break;
      all = all.substr(end + 1);
    }
  }
  if (auto status = read_small(dir + "/status", 16384)) {
    if (auto uid = keyed_number(*status, "Uid"); uid && *uid <= UINT32_MAX)
      out.uid = static_cast<std::uint32_t>(*uid);
  }
  return out;
}

CpuTimes ProcReader::cpu_times() const {
  CpuTimes out;
  auto text = read_small(proc_ + "/stat");
  if (!text) return out;
  std::string_view all = *text;
  while (!all.empty()) {
    std::size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == all.npos ? std::string_view{} : all.substr(end + 1);
    if (line.size() < 4 || line.substr(0, 3) != "cpu") continue;
    if (line[3] >= '0' && line[3] <= '9') {
      ++out.cores;
      continue;
    }
    if (line[3] != ' ') continue;
    std::string_view rest = line.substr(3);
    // user nice system idle iowait irq softirq steal (guest time is inside user already).
    for (int i = 0; i < 8; ++i) {
      std::uint64_t v = 0;
      std::string_view f = next_field(rest);
      if (f.empty() || !parse_number(f, v)) break;
      out.total += v;
      if (i == 3 || i == 4) out.idle += v;
    }
  }
  return out;
}

MemoryFigures ProcReader::memory() const {
  MemoryFigures out;
  auto text = read_small(proc_ + "/meminfo");
  if (!text) return out;
  constexpr std::uint64_t kKiB = 1024;
  out.total = keyed_number(*text, "MemTotal").value_or(0) * kKiB;
  out.available = keyed_number(*text, "MemAvailable").value_or(0) * kKiB;
  out.swap_total = keyed_number(*text, "SwapTotal").value_or(0) * kKiB;
  out.swap_free = keyed_number(*text, "SwapFree").value_or(0) * kKiB;
  return out;
}

std::vector<InterfaceCounters> ProcReader::interfaces() const {
  std::vector<InterfaceCounters> out;
  auto text = read_small(proc_ + "/net/dev");
  if (!text) return out;
  std::string_view all = *text;
  const fs::path sys = root_ / "sys" / "class" / "net";
  while (!all.empty()) {
    std::size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == all.npos ? std::string_view{} : all.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == line.npos) continue;
    std::string_view name = line.substr(0, colon);
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    std::string_view rest = line.substr(colon + 1);
    std::array<std::uint64_t, 9> fields{};
    bool ok = true;
    for (auto& f : fields) ok = ok && parse_number(next_field(rest), f);
    if (!ok || name.empty()) continue;
    InterfaceCounters c;
    c.name = std::string(name);
    c.rx_bytes = fields[0];
    c.tx_bytes = fields[8];
    std::error_code ec;
    c.has_device = fs::exists(sys / c.name / "device", ec);
    out.push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Stat files kept open

StatFiles::StatFiles(const ProcReader& reader, std::size_t max_open, std::uint32_t refresh_every)
    : page_size_(reader.page_size()), max_open_(max_open), refresh_every_(std::max<std::uint32_t>(refresh_every, 1)) {
  const std::string proc = (reader.root() / "proc").string();
  proc_fd_ = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only the kernel's files fail once their process has ended; a recorded tree's would go on
  // showing a removed process, so its files are opened per read.
  struct statfs fs_info {};
  if (proc_fd_ < 0 || ::fstatfs(proc_fd_, &fs_info) != 0 || fs_info.f_type != PROC_SUPER_MAGIC) {
    max_open_ = 0;
    return;
  }
  if (max_open_ == 0) {
    rlimit limit{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0;
    // A desktop session's usual soft limit of 1,024 would keep the files of a quarter of a busy
    // computer's processes; the soft limit is raised towards the hard one (at most 16,384). Nothing
    // in this program waits on descriptors with select(), which such numbers would break.
    constexpr rlim_t kWanted = 16384;
    if (known && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kWanted &&
        limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // A quarter of the file limit, so that the rest of the program never runs short.
    max_open_ = known && limit.rlim_cur != RLIM_INFINITY ? static_cast<std::size_t>(limit.rlim_cur / 4)
                                                         : 256;
  }
}

StatFiles::~StatFiles() {
  for (auto& [pid, f] : open_) close_files(f);
  if (proc_fd_ >= 0) ::close(proc_fd_);
}

namespace {

ssize_t pread_start(int fd, char* buf, std::size_t size) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

int open_pid_file(int proc_fd, std::uint32_t pid, std::string_view name) {
  char path[48];
  auto [end, ec] = std::to_chars(path, path + 20, pid);
  *end++ = '/';
  std::memcpy(end, name.data(), name.size());
  end[name.size()] = '\0';
  return ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

void StatFiles::close_files(Open& f) {
  ::close(f.fd);
  --files_;
  if (f.sched_fd >= 0) {
    ::close(f.sched_fd);
    --files_;
  }
}

int StatFiles::poll_schedstat(Open& f) {
  f.sched_fresh = false;
  if (f.sched_fd < 0) return -1;
  std::array<char, 64> buf;
  const ssize_t n = pread_start(f.sched_fd, buf.data(), buf.size());
  if (n <= 0) return -1;
  const auto len = static_cast<std::uint8_t>(n);
  f.sched_fresh = true;
  if (len == f.sched_len && std::memcmp(buf.data(), f.sched.data(), len) == 0) return 0;
  f.sched = buf;
  f.sched_len = len;
  return 1;
}

bool StatFiles::parent_unchanged(std::uint32_t ppid) const {
  return ppid == 0 ||
         (open_.contains(ppid) && !ended_.contains(ppid) && !ended_before_.contains(ppid));
}

void StatFiles::keep(std::uint32_t pid, Open& f, const std::optional<ProcStat>& st) {
  f.read = true;
  f.repeats = 0;
  if (!st || st->threads != 1) {
    f.last.reset();
    // A process that gained threads: its schedstat (one thread's) is not read again, and its
    // file slot is freed.
    if (st && f.sched_fd >= 0) {
      ::close(f.sched_fd);
      f.sched_fd = -1;
      --files_;
    }
    return;
  }
  // The schedstat read before this stat may stand for it; one read after it can't, but is
  // there to compare with at the next read.
  f.last = f.sched_fresh ? st : std::nullopt;
  if (f.sched_fd < 0 && !f.sched_tried && files_ < max_open_) {
    f.sched_tried = true;
    f.sched_fd = open_pid_file(proc_fd_, pid, "schedstat");
    if (f.sched_fd >= 0) {
      ++files_;
      (void)poll_schedstat(f);
    }
  }
  // Spread the fresh reads of idle processes over the ticks.
  if (f.last) {
    f.repeats = f.staggered ? 0 : pid % refresh_every_;
    f.staggered = true;
  }
}

std::optional<ProcStat> StatFiles::stat(std::uint32_t pid) {
  if (proc_fd_ < 0) return std::nullopt;
  char buf[1024];
  auto it = open_.find(pid);
  if (it != open_.end()) {
    Open& f = it->second;
    if (poll_schedstat(f) == 0 && f.last && f.repeats + 1 < refresh_every_ &&
        parent_unchanged(f.last->ppid)) {
      ++f.repeats;
      ++repeated_;
      f.read = true;
      return f.last;
    }
    const ssize_t n = pread_start(f.fd, buf, sizeof buf);
    if (n > 0) {
      auto st = parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(n)), page_size_);
      keep(pid, f, st);
      return st;
    }
    // The process ended; the pid may belong to a new one now.
    close_files(f);
    open_.erase(it);
    ended_.insert(pid);
  }
  const int fd = open_pid_file(proc_fd_, pid, "stat");
  if (fd < 0) return std::nullopt;
  const ssize_t n = pread_start(fd, buf, sizeof buf);
  if (n <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto st = parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(n)), page_size_);
  if (files_ < max_open_) {
    ++files_;
    Open& f = open_[pid];
    f.fd = fd;
    keep(pid, f, st);
  } else {
    ::close(fd);
  }
  return st;
}

void StatFiles::sweep() {
  ended_before_ = std::move(ended_);
  ended_.clear();
  for (auto it = open_.begin(); it != open_.end();) {
    if (!it->second.read) {
      close_files(it->second);
      ended_.insert(it->first);
      it = open_.erase(it);
      continue;
    }
    it->second.read = false;
    ++it;
  }
}

}  // namespace talvick::platform
