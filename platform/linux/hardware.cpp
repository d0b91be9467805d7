/*
 * Reads processor, memory and display adapter facts from the text files the kernel keeps under
 * /proc and /sys, and looks up PCI names in an ID list. The kernel paths are taken below a root
 * folder, so another tree can stand in for the real one. Small helpers read and parse strictly,
 * giving none for a missing file or a malformed number, and the readers then leave that fact out
 * or skip that device.
 */
#include "platform/hardware.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "core/text.h"

namespace talvick::platform {

namespace fs = std::filesystem;

namespace {

// The root-relative form of an absolute kernel path.
fs::path under(const fs::path& root, std::string_view path) {
  // Joining an absolute path would replace root, so the leading slash has to go first.
  return root / fs::path(path).relative_path();
}

std::optional<std::string> read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole trimmed text must be a number that fits T: "0x1234\n" in base 16 gives 0x1234, while
// "12ab" in base 10 or "0x12345" for a 16-bit type gives none. The prefix is removed by hand
// because from_chars doesn't accept it.
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  text = core::trim(text);
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The names in a folder; none when it can't be listed.
std::optional<std::vector<std::string>> list_folder(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// The number after `prefix` when the name is exactly the prefix and decimal digits.
std::optional<unsigned> numbered(std::string_view name, std::string_view prefix) {
  // "card0" with prefix "card" gives 0; "card0-DP-1" and plain "card" give none, which keeps
  // connectors out of the adapters.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
  name.remove_prefix(prefix.size());
  // Checked here because parse_number trims, and would let a name with a space before its digits
  // through.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return parse_number<unsigned>(name);
}

}  // namespace

CpuFacts read_cpu_facts(const fs::path& root) {
  CpuFacts facts;
  if (auto cpuinfo = read_small(under(root, "/proc/cpuinfo"))) {
    std::istringstream lines(*cpuinfo);
    std::string line;
    bool named = false;
    while (std::getline(lines, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string_view key = core::trim(std::string_view(line).substr(0, colon));
      std::string_view value = core::trim(std::string_view(line).substr(colon + 1));
      // /proc/cpuinfo has one such line for each logical processor, so counting them gives the
      // thread count.
      if (key == "processor") ++facts.logical_cores;
      if (key == "model name" && !named) {
        facts.name = std::string(value);
        named = true;
      }
    }
  }

  if (auto meminfo = read_small(under(root, "/proc/meminfo"))) {
    std::istringstream lines(*meminfo);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("MemTotal:")) continue;
      std::string_view rest = core::trim(std::string_view(line).substr(9));
      if (rest.ends_with("kB")) rest = core::trim(rest.substr(0, rest.size() - 2));
      // The file counts in units of 1024 bytes: "MemTotal: 2048 kB" gives 2048 * 1024 = 2097152.
      if (auto kib = parse_number<std::uint64_t>(rest)) facts.memory_bytes = *kib * 1024;
      break;
    }
  }

  const fs::path cpus = under(root, "/sys/devices/system/cpu");
  if (auto names = list_folder(cpus)) {
    // Threads of one core report the same list, so distinct lists count cores: if cpu0 and cpu4
    // both say "0,4", they add one entry.
    std::set<std::string> cores;
    for (const auto& name : *names) {
      if (!numbered(name, "cpu")) continue;
      if (auto list = read_small(cpus / name / "topology" / "core_cpus_list"))
        cores.insert(std::string(core::trim(*list)));
    }
    if (!cores.empty()) facts.physical_cores = static_cast<unsigned>(cores.size());
  }
  return facts;
}

DisplayAdapters read_display_adapters(const fs::path& root) {
  DisplayAdapters out;
  const fs::path drm = under(root, "/sys/class/drm");
  auto names = list_folder(drm);
  if (!names) {
    struct stat st {};
    // No /sys/class/drm at all: a computer without display drivers, not a failure.
    out.readable = ::lstat(drm.c_str(), &st) != 0 && errno == ENOENT;
    return out;
  }
  for (const auto& name : *names) {
    auto card = numbered(name, "card");
    if (!card) continue;
    const fs::path device = drm / name / "device";
    // PCI class 0x03xxxx: a display controller. Platform framebuffers (simpledrm) have no class.
    auto pci_class = read_small(device / "class");
    auto class_code = pci_class ? parse_number<std::uint32_t>(*pci_class, 16) : std::nullopt;
    // The top byte of the 24-bit code is the base class: 0x030000 >> 16 is 0x03.
    if (!class_code || (*class_code >> 16) != 0x03) continue;
    auto vendor = read_small(device / "vendor");
    auto dev = read_small(device / "device");
    auto vendor_id = vendor ? parse_number<std::uint16_t>(*vendor, 16) : std::nullopt;
    auto device_id = dev ? parse_number<std::uint16_t>(*dev, 16) : std::nullopt;
    if (!vendor_id || !device_id) continue;
    DisplayAdapterFacts adapter{*card, *vendor_id, *device_id, std::nullopt};
    // Not every driver offers this file (amdgpu does); without it the adapter is still listed,
    // with no memory size.
    if (auto vram = read_small(device / "mem_info_vram_total"))
      adapter.vram_bytes = parse_number<std::uint64_t>(*vram);
    out.adapters.push_back(adapter);
  }
  // readdir promises no order, so sorting by card number keeps the result stable.
  std::sort(out.adapters.begin(), out.adapters.end(),
            [](const auto& a, const auto& b) { return a.card < b.card; });
  return out;
}

// Finds both names in one pass that relies on the file's order: with "1234  Maker" followed by
// "\t5678  Model", the IDs 0x1234 and 0x5678 give "Maker Model". An unknown vendor or device gives
// none.
std::optional<std::string> pci_device_name(const fs::path& pci_ids, std::uint16_t vendor,
                                           std::uint16_t device) {
  std::ifstream in(pci_ids);
  if (!in) return std::nullopt;
  // Vendor lines are "vvvv  Name" at the start of a line; their devices follow as "\tdddd  Name"
  // (subsystems, with two tabs, are skipped).
  std::optional<std::string> vendor_name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      if (vendor_name) return std::nullopt;  // the vendor's devices ended without this one
      // Device class lines such as "C 03  ..." also start without a tab, but "C 03" isn't a whole
      // hex number and so matches no vendor.
      if (line.size() > 6 && parse_number<std::uint16_t>(line.substr(0, 4), 16) == vendor)
        vendor_name = std::string(core::trim(std::string_view(line).substr(4)));
      continue;
    }
    if (!vendor_name || line.size() < 7 || line[1] == '\t') continue;
    if (parse_number<std::uint16_t>(line.substr(1, 4), 16) == device)
      return *vendor_name + " " + std::string(core::trim(std::string_view(line).substr(5)));
  }
  return std::nullopt;
}

}  // namespace talvick::platform
