/*
 * Turns process rows into per-app totals and classifies single processes. Desktop entries are read
 * into a map from program file name to display name by splitting their Exec lines and resolving
 * the program; naming a process tries a built-in table first, then that map. Grouping marks the
 * rows that descend from the given own pid, names the others, then merges rows whose lower-cased
 * names agree and adds up their figures. It relies on the ai_runtime and critical flags already
 * being set on the rows, while the classifiers work purely from their arguments.
 */
#include "monitor/apps.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include "core/unicode.h"

namespace talvick::monitor {

namespace fs = std::filesystem;

namespace {

struct KnownProgram {
  // Must be lower case and without a folder, because normalise_app_name compares it with a
  // lower-cased file name.
  std::string_view file;
  std::string_view name;
};

// The size has to change with the list: too many entries don't compile, too few leave empty ones
// at the end.
constexpr std::array<KnownProgram, 15> kKnownPrograms = {{
    {"chrome", "Google Chrome"},
    {"msedge", "Microsoft Edge"},
    {"msedgewebview2", "Edge WebView2"},
    {"firefox", "Firefox"},
    {"brave", "Brave"},
    {"opera", "Opera"},
    {"code", "Visual Studio Code"},
    {"spotify", "Spotify"},
    {"discord", "Discord"},
    {"slack", "Slack"},
    {"ms-teams", "Microsoft Teams"},
    {"teams", "Microsoft Teams"},
    {"explorer", "File Explorer"},
    {"svchost", "Service Host"},
    {"onedrive", "OneDrive"},
}};

// Compared with the process name exactly, case included, so "Systemd" doesn't match.
constexpr std::array<std::string_view, 13> kCriticalNames = {
    "systemd",      "systemd-journald", "systemd-logind", "systemd-udevd", "dbus-daemon",
    "dbus-broker",  "Xorg",             "Xwayland",       "gnome-shell",   "gdm",
    "sddm",         "lightdm",          "init"};

// Lower case and without ".exe", the form is_ollama_process gives a name before searching here.
constexpr std::array<std::string_view, 5> kOllamaNames = {
    "ollama", "ollama app", "llama-server", "ollama runner", "ollama_llama_server"};

constexpr std::string_view kSelfName = "Talvick";
// Counts the pids compared per row, the row's own included, so a walk reaches at most 31
// generations up. It also ends a walk caught in a cycle of parents.
constexpr int kParentWalk = 32;

// Bytes outside A to Z stay as they are, so UTF-8 text keeps its length and validity whatever the
// locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii(std::string_view s) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string unicode_lower(std::string_view s) { return is_ascii(s) ? ascii_lower(s) : core::to_lower(s); }

// The result is a view into the caller's string and must not outlive it. A path that ends in a
// slash gives an empty view.
std::string_view file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == path.npos ? path : path.substr(slash + 1);
}

std::string_view cut_helper(std::string_view name) {
  std::size_t at = name.find(" Helper");
  return at == name.npos ? name : name.substr(0, at);
}

// Splits an Exec line into words, honouring double and single quotes and backslashes.
std::vector<std::string> exec_words(std::string_view exec) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < exec.size()) {
        // Inside double quotes a backslash makes the next character literal, even a quote; inside
        // single quotes it is an ordinary character.
        cur.push_back(exec[++i]);
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      // Set at the opening quote so that an empty pair of quotes still yields a word. Quoted and
      // bare text that touch form one word: a"b c"d becomes ab cd.
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it must be cleared before the next word
      // is built.
      cur.clear();
      in_word = false;
    } else if (c == '\\' && i + 1 < exec.size()) {
      cur.push_back(exec[++i]);
      in_word = true;
    } else {
      cur.push_back(c);
      in_word = true;
    }
  }
  // The last word has no blank after it to close it; an unclosed quote ends up here too.
  if (in_word) words.push_back(std::move(cur));
  return words;
}

bool is_assignment(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == 0 || eq == word.npos) return false;
  // The characters before the first '=' must be letters, digits or underscores, so a path such as
  // /opt/a=b/prog counts as a program and not as an assignment.
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The program file on PATH for a bare name.
std::optional<fs::path> on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Without a further colon the rest becomes empty, which ends the loop after this folder.
    dirs = colon == dirs.npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / program;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

struct DesktopEntry {
  std::string name;
  std::string exec;
  bool hidden = false;
};

// A file that can't be opened gives an entry with an empty name, which load passes over.
DesktopEntry read_entry(const fs::path& file) {
  DesktopEntry out;
  std::ifstream in(file);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    // Files with CRLF endings would otherwise fail the exact comparisons below and carry the '\r'
    // into the name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // Any other header switches reading off, so the Name and Exec of a [Desktop Action x] group
      // can't overwrite the entry's own.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    // Matching up to the '=' leaves out translated keys such as Name[de]=.
    if (line.starts_with("Name=")) out.name = line.substr(5);
    else if (line.starts_with("Exec=")) out.exec = line.substr(5);
    else if (line == "Hidden=true") out.hidden = true;
  }
  return out;
}

}  // namespace

std::string exec_program(std::string_view exec) {
  auto words = exec_words(exec);
  std::size_t i = 0;
  // Comparing the file name covers both env and /usr/bin/env.
  if (i < words.size() && file_name(words[i]) == "env") {
    ++i;
    while (i < words.size() && (is_assignment(words[i]) || words[i].starts_with('-'))) {
      // The options of env that take a value of their own.
      const bool with_value = words[i] == "-u" || words[i] == "--unset" || words[i] == "-C" ||
                              words[i] == "--chdir";
      // For "env -u X app" the index goes from 1 to 3, at app. It can pass the end when the value
      // is missing, which is why later reads check the size first.
      i += with_value ? 2 : 1;
    }
  }
  while (i < words.size() && is_assignment(words[i])) ++i;
  return i < words.size() ? words[i] : std::string();
}

std::vector<fs::path> DesktopNames::standard_folders() {
  std::vector<fs::path> out;
  // A variable that is set but empty is treated like an unset one, here and for the two below.
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) {
    out.emplace_back(home);
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    out.push_back(fs::path(h) / ".local" / "share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    // A colon at position 0 means an empty item, which is skipped. Without a colon, substr takes
    // the whole rest.
    if (colon != 0) out.emplace_back(list.substr(0, colon));
    if (colon == list.npos) break;
    list = list.substr(colon + 1);
  }
  return out;
}

DesktopNames DesktopNames::load(const std::vector<fs::path>& data_folders) {
  DesktopNames out;
  for (const auto& folder : data_folders) {
    std::error_code ec;
    const fs::path apps = folder / "applications";
    if (!fs::is_directory(apps, ec)) continue;
    std::vector<fs::path> files;
    // The error_code forms keep an unreadable folder from throwing; on an error the scan stops and
    // the files found so far are still used.
    for (auto it = fs::recursive_directory_iterator(apps, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // Directory order is unspecified, and the first entry for a program wins, so sorting makes the
    // winner the same on each run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      DesktopEntry e = read_entry(file);
      if (e.hidden || e.name.empty()) continue;
      std::string program = exec_program(e.exec);
      if (program.empty()) continue;
      std::optional<fs::path> path;
      if (program.find('/') != std::string::npos)
        path = fs::path(program);
      else
        path = on_path(program);
      // try_emplace leaves an existing key alone, which gives earlier folders and files
      // precedence. The name is stored even if the program wasn't found on PATH.
      out.names_.try_emplace(std::string(file_name(program)), e.name);
      if (path) {
        std::error_code ec2;
        // If /usr/bin/foo links to /opt/foo/foo-bin, both foo and foo-bin lead to this name. A
        // missing target sets ec2 and adds nothing.
        fs::path real = fs::canonical(*path, ec2);
        if (!ec2) out.names_.try_emplace(real.filename().string(), e.name);
      }
    }
  }
  return out;
}

// The pointer refers to the map's own string, so it is valid only while this object keeps that
// entry; null means no entry names the program.
const std::string* DesktopNames::find(std::string_view program_file) const {
  auto it = names_.find(std::string(program_file));
  return it == names_.end() ? nullptr : &it->second;
}

std::string normalise_app_name(std::string_view name, const std::optional<std::string>& exe,
                               const DesktopNames& desktop) {
  const bool has_exe = exe && !exe->empty();
  std::string_view file = has_exe ? file_name(*exe) : cut_helper(name);
  // Covers an exe path ending in a slash and a name that begins with " Helper", both of which
  // leave nothing.
  if (file.empty()) file = name;
  const std::string lower = ascii_lower(file);
  for (const auto& known : kKnownPrograms)
    if (known.file == lower) return std::string(known.name);
  // Looked up with its case intact, since load stores file names as written.
  if (const std::string* entry = desktop.find(file)) return *entry;
  return std::string(file);
}

bool is_ollama_process(std::string_view name, const std::optional<std::string>& exe) {
  std::string lower = ascii_lower(name);
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  if (std::find(kOllamaNames.begin(), kOllamaNames.end(), lower) == kOllamaNames.end())
    return false;
  // The name alone isn't enough: without a path there is no way to tell whose llama-server this
  // is.
  if (!exe || exe->empty()) return false;
  std::string_view rest = *exe;
  while (!rest.empty()) {
    std::size_t slash = rest.find_first_of("/\\");
    // Whole path parts are compared, so /home/u/Ollama/lib/llama-server matches through its
    // folder, while /opt/llama/llama-server doesn't.
    std::string part = ascii_lower(rest.substr(0, slash));
    if (part.ends_with(".exe")) part.resize(part.size() - 4);
    if (part == "ollama" || part == "ollama.app") return true;
    if (slash == rest.npos) break;
    rest = rest.substr(slash + 1);
  }
  return false;
}

bool is_critical_system_process(std::uint32_t pid, std::string_view name,
                                const std::optional<std::string>& exe) {
  if (pid == 1) return true;
  const bool known =
      std::find(kCriticalNames.begin(), kCriticalNames.end(), name) != kCriticalNames.end() ||
      name.starts_with("kwin_");
  if (!known) return false;
  // With a known name but no path, the answer leans towards critical.
  if (!exe || exe->empty()) return true;
  const std::string lower = ascii_lower(*exe);
  return lower.find("/usr/") != std::string::npos || lower.find("/lib/") != std::string::npos;
}

bool is_protected_system_path(std::optional<std::string_view> path) {
  if (!path || path->empty()) return true;
  // The trailing slashes keep a sibling such as /sbin2/ from matching.
  constexpr std::string_view kPlaces[] = {"/usr/lib/systemd/", "/usr/libexec/", "/lib/systemd/",
                                          "/sbin/", "/usr/sbin/"};
  return std::any_of(std::begin(kPlaces), std::end(kPlaces),
                     [&](std::string_view place) { return path->starts_with(place); });
}

std::optional<std::uint32_t> renderer_client_id(const std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "--renderer-client-id=";
  bool renderer = false;
  std::optional<std::uint32_t> id;
  bool last_parsed = false;
  for (const auto& a : args) {
    if (a == "--type=renderer") renderer = true;
    if (!a.starts_with(kPrefix)) continue;
    std::string_view v = std::string_view(a).substr(kPrefix.size());
    // from_chars doesn't accept a leading plus. One is removed, so "+7" reads as 7 and "++7"
    // fails.
    if (v.starts_with('+')) v.remove_prefix(1);
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Requiring the whole text to be consumed rejects "7x"; a value over 32 bits, such as
    // 4294967296, is reported through ec.
    last_parsed = !v.empty() && ec == std::errc() && p == v.data() + v.size();
    // The last occurrence decides, so a malformed one discards a valid id before it.
    id = last_parsed ? std::optional<std::uint32_t>(n) : std::nullopt;
  }
  if (!renderer || !last_parsed) return std::nullopt;
  return id;
}

std::vector<AppUsage> group_processes_into_apps(std::vector<ProcessInfo> rows, std::uint32_t own_pid,
                                                const DesktopNames& desktop) {
  // Points into rows, so rows must not be resized or have elements moved out while the parent walk
  // uses it.
  std::unordered_map<std::uint32_t, const ProcessInfo*> by_pid;
  by_pid.reserve(rows.size());
  for (const auto& r : rows) by_pid[r.pid] = &r;

  // Self is decided for every row before any row moves into its app.
  std::vector<char> self_rows(rows.size(), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ProcessInfo& row = rows[i];
    // An AI runtime started by this program stays an app of its own. Only the row itself is
    // tested, so a non-AI child beneath it can still walk up to the own pid.
    if (row.ai_runtime && row.pid != own_pid) continue;
    std::uint32_t pid = row.pid;
    const ProcessInfo* at = &row;
    for (int step = 0; step < kParentWalk; ++step) {
      // Compared before the lookup, so a direct child is recognised even when the own process has
      // no row.
      if (pid == own_pid) {
        self_rows[i] = 1;
        break;
      }
      if (step > 0) {
        auto it = by_pid.find(pid);
        if (it == by_pid.end()) break;
        at = it->second;
      }
      // A process listed as its own parent ends the chain.
      if (!at->parent_pid || *at->parent_pid == pid) break;
      pid = *at->parent_pid;
    }
  }

  std::unordered_map<std::string, std::size_t> index;
  std::vector<AppUsage> apps;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ProcessInfo& row = rows[i];
    const bool self = self_rows[i] != 0;
    std::string name = self ? std::string(kSelfName) : normalise_app_name(row.name, row.exe, desktop);
    std::string id = unicode_lower(name);
    // Maps an id to a position, not a pointer, because growing apps can relocate its elements. The
    // key is copied, so id can still be moved below.
    auto [it, fresh] = index.try_emplace(id, apps.size());
    if (fresh) {
      AppUsage a;
      a.id = std::move(id);
      a.name = std::move(name);
      // Starts true because the rows are combined with AND: one ordinary row clears it for the
      // whole app.
      a.ai_runtime = true;
      apps.push_back(std::move(a));
    }
    AppUsage& app = apps[it->second];
    app.critical |= row.critical;
    app.ai_runtime &= row.ai_runtime;
    app.cpu_percent += row.cpu_percent;
    app.memory_bytes += row.memory_bytes;
    app.disk_read_bps += row.disk_read_bps;
    app.disk_write_bps += row.disk_write_bps;
    app.net_rx_bps += row.net_rx_bps;
    app.net_tx_bps += row.net_tx_bps;
    app.process_count += 1;
    app.is_self |= self;
    // Comes last because the move empties the row whose figures were just added.
    app.processes.push_back(std::move(row));
  }
  sort_app_list(apps);
  return apps;
}

}  // namespace talvick::monitor
