/*
 * Builds the part of a Linux root folder that process, memory, network and user-id readers look
 * at, as real files on disk. The text goes through file(), which creates parent folders and
 * replaces old content, so the calls can come in any order and be repeated to move the recorded
 * state forward. The object holds nothing but the root path; the state is the tree itself, and
 * destroying the object leaves it in place.
 */
#include "platform/fake/proc_tree.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

namespace talvick::platform::fake {

namespace fs = std::filesystem;

ProcTree::ProcTree(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "proc");
  fs::create_directories(root_ / "sys" / "class" / "net");
}

// The path must be relative: joining an absolute one to root_ would discard root_ and write
// outside the tree.
void ProcTree::file(const fs::path& relative, const std::string& text) const {
  const fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void ProcTree::put(const RecordedProcess& p) const {
  const fs::path dir = root_ / "proc" / std::to_string(p.pid);
  fs::create_directories(dir);
  // kernel_thread changes only this field; exe and args are written as given, so a realistic
  // kernel thread leaves both empty.
  const std::uint32_t flags = p.kernel_thread ? 0x00200040u : 0x00400100u;
  // comm goes in unescaped, so a name with spaces or ")" tests whether a reader looks for the last
  // parenthesis.
  file(dir.lexically_relative(root_) / "stat",
       fmt::format("{} ({}) S {} {} {} 0 -1 {} 0 0 0 0 {} {} 0 0 20 0 1 0 {} 1000000 {} "
                   "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
                   p.pid, p.comm, p.ppid, p.pid, p.pid, flags, p.utime, p.stime, p.start_ticks,
                   p.rss_pages));
  file(dir.lexically_relative(root_) / "status",
       fmt::format("Name:\t{}\nPid:\t{}\nPPid:\t{}\nUid:\t{}\t{}\t{}\t{}\n", p.comm, p.pid, p.ppid,
                   p.uid, p.uid, p.uid, p.uid));
  // Each argument ends with a NUL, the last too: "a" and "b" give four bytes, and no arguments
  // give an empty file.
  std::string cmdline;
  for (const auto& a : p.args) {
    cmdline += a;
    cmdline.push_back('\0');
  }
  file(dir.lexically_relative(root_) / "cmdline", cmdline);
  std::error_code ec;
  // The old link goes first because create_symlink fails on an existing name, and because a reused
  // pid without exe must not keep its predecessor's.
  fs::remove(dir / "exe", ec);
  if (p.exe) fs::create_symlink(*p.exe, dir / "exe", ec);
  fs::remove(dir / "io", ec);
  if (p.read_bytes)
    file(dir.lexically_relative(root_) / "io",
         fmt::format("rchar: 0\nwchar: 0\nsyscr: 0\nsyscw: 0\nread_bytes: {}\nwrite_bytes: {}\n"
                     "cancelled_write_bytes: 0\n",
                     *p.read_bytes, p.write_bytes));
}

void ProcTree::remove(std::uint32_t pid) const {
  std::error_code ec;
  fs::remove_all(root_ / "proc" / std::to_string(pid), ec);
}

void ProcTree::cpu(std::uint64_t busy, std::uint64_t idle, std::uint64_t iowait, int cores) const {
  std::string text = fmt::format("cpu  {} 0 0 {} {} 0 0 0 0 0\n", busy, idle, iowait);
  // The per-core lines are all zeros, so they tell a reader only how many cores there are.
  for (int i = 0; i < cores; ++i) text += fmt::format("cpu{} 0 0 0 0 0 0 0 0 0 0\n", i);
  text += "intr 0\nctxt 0\nbtime 0\n";
  file("proc/stat", text);
}

void ProcTree::meminfo(std::uint64_t total_kib, std::uint64_t available_kib,
                       std::uint64_t swap_total_kib, std::uint64_t swap_free_kib) const {
  file("proc/meminfo",
       fmt::format("MemTotal:       {} kB\nMemFree:        0 kB\nMemAvailable:   {} kB\n"
                   "SwapTotal:      {} kB\nSwapFree:       {} kB\n",
                   total_kib, available_kib, swap_total_kib, swap_free_kib));
}

void ProcTree::interfaces(const std::vector<Interface>& list) const {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  std::error_code ec;
  // The list is the complete set: interfaces from an earlier call disappear here.
  fs::remove_all(root_ / "sys" / "class" / "net", ec);
  fs::create_directories(root_ / "sys" / "class" / "net");
  for (const auto& i : list) {
    // Received bytes are the first number after the colon and sent bytes the ninth.
    text += fmt::format("{:>6}: {} 1 0 0 0 0 0 0 {} 1 0 0 0 0 0 0\n", i.name, i.rx, i.tx);
    fs::create_directories(root_ / "sys" / "class" / "net" / i.name);
    if (i.device) fs::create_directories(root_ / "sys" / "class" / "net" / i.name / "device");
  }
  file("proc/net/dev", text);
}

void ProcTree::login_defs(std::uint32_t uid_min, std::uint32_t uid_max) const {
  file("etc/login.defs", fmt::format("# login.defs\nMAIL_DIR /var/mail\nUID_MIN\t\t\t {}\n"
                                     "UID_MAX\t\t\t{}\n",
                                     uid_min, uid_max));
}

}  // namespace talvick::platform::fake
