#include "tests/fuzz/fuzz_loop.h"

#include <fmt/format.h>
#include <sanitizer/common_interface_defs.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

// Which code the inputs reached: a hashed map of the program counters the coverage hook saw.
constexpr std::size_t kMapSize = 1 << 16;
// Plain arrays: the hook itself must call nothing that is instrumented.
std::uint8_t g_map[kMapSize];
std::uint8_t g_seen[kMapSize];

// The input being checked, kept for the sanitizer's death callback and the watchdog.
const std::string* g_current = nullptr;
std::filesystem::path g_crash_file;
// When the input being checked began (steady clock, ms), 0 between inputs.
std::atomic<long long> g_started_ms{0};

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  g_map[(pc ^ (pc >> 16)) & (kMapSize - 1)] = 1;
}

namespace talvick::fuzz {
namespace {

namespace fs = std::filesystem;

void save_crash() {
  if (!g_current) return;
  std::ofstream(g_crash_file, std::ios::binary) << *g_current;
  std::fprintf(stderr, "fuzz: the input that stopped the program is in %s\n",
               g_crash_file.c_str());
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Stops the program when one input runs longer than `limit_ms`: a reader that never ends is a
// finding too, and a hung program would stall the whole fuzz run. The input is kept as the crash
// input, and no summary line is printed, as when a sanitizer stops the program.
void start_watchdog(const std::string& name, long long limit_ms) {
  std::thread([name, limit_ms] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long long started = g_started_ms.load();
      if (started == 0 || now_ms() - started <= limit_ms) continue;
      save_crash();
      std::printf("fuzz %s: one input ran for more than %lld s\n", name.c_str(), limit_ms / 1000);
      std::fprintf(stderr, "fuzz %s: one input ran for more than %lld s\n", name.c_str(), limit_ms / 1000);
      std::fflush(nullptr);
      ::_exit(1);
    }
  }).detach();
}

// A check's report as one printable line: the inputs' bytes it quotes may hold a NUL (which
// would end the line there), controls or bytes past ASCII, written as \xHH; UTF-8 stays.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f && c != '\\') {
      if (c < 0x80) {
        out += static_cast<char>(c);
        continue;
      }
      // A whole, well-formed UTF-8 sequence is kept as it is.
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      bool whole = len > 0 && i + len <= text.size();
      for (std::size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (whole) {
        out.append(text.substr(i, len));
        i += len - 1;
        continue;
      }
    }
    out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The generic seeds of a data file: the whole text, every line, and each case's text (the lines
// between a "=== " header and a "---" line).
std::vector<std::string> generic_seeds(std::string_view text) {
  std::vector<std::string> out{std::string(text)};
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::optional<std::string> block;
  for (std::string_view line : lines) {
    if (line.starts_with("=== ")) {
      block = std::string();
      continue;
    }
    if (block && line == "---") {
      out.push_back(*block);
      block.reset();
      continue;
    }
    if (block) {
      if (!block->empty()) *block += '\n';
      *block += line;
    }
    if (!line.empty() && !line.starts_with('#')) out.emplace_back(line);
  }
  return out;
}

class Mutator {
 public:
  Mutator(const Target& target, std::uint64_t seed) : target_(target), rng_(seed) {}

  std::string mutate(const std::vector<std::string>& corpus) {
    std::string s = corpus[pick(corpus.size())];
    const int rounds = 1 + static_cast<int>(pick(6));
    for (int r = 0; r < rounds; ++r) one(s, corpus);
    if (s.size() > target_.max_size) s.resize(target_.max_size);
    return s;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void one(std::string& s, const std::vector<std::string>& corpus) {
    static constexpr std::string_view kBytes[] = {
        "\0", "\n", "\r", " ", "\"", "\\", "{", "}", "[", "]", ":", ",", "\xff", "\xc3\xa9",
        "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xed\xa0\x80", "0", "-", ".", "e", "~", "/"};
    switch (pick(9)) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // a random byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 2: {  // insert a byte of note
        auto b = kBytes[pick(std::size(kBytes))];
        s.insert(pick(s.size() + 1), b.empty() ? std::string(1, '\0') : std::string(b));
        break;
      }
      case 3:  // cut a piece
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
        }
        break;
      case 4:  // copy a piece elsewhere
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          std::string piece = s.substr(at, 1 + pick(std::min<std::size_t>(32, s.size() - at)));
          s.insert(pick(s.size() + 1), piece);
        }
        break;
      case 5:  // a word of the parser's own
      case 6:
        if (!target_.words.empty()) {
          const std::string& w = target_.words[pick(target_.words.size())];
          s.insert(pick(s.size() + 1), w);
        }
        break;
      case 7: {  // splice with another input
        const std::string& other = corpus[pick(corpus.size())];
        if (!other.empty()) {
          std::size_t from = pick(other.size());
          s = s.substr(0, pick(s.size() + 1)) + other.substr(from);
        }
        break;
      }
      case 8:  // repeat a piece (deep nesting, long texts)
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          std::string piece = s.substr(at, 1 + pick(std::min<std::size_t>(4, s.size() - at)));
          std::string many;
          for (std::size_t i = 0, n = 2 + pick(200); i < n; ++i) many += piece;
          s.insert(at, many);
        }
        break;
    }
  }

  const Target& target_;
  std::mt19937_64 rng_;
};

// Whether the last input reached code no input before it reached; the seen map is updated.
bool new_coverage() {
  bool grew = false;
  for (std::size_t i = 0; i < kMapSize; ++i) {
    if (g_map[i] && !g_seen[i]) {
      g_seen[i] = 1;
      grew = true;
    }
    g_map[i] = 0;
  }
  return grew;
}

}  // namespace

int run(int argc, char** argv, const Target& target) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SECONDS OUT_FOLDER SEED_PATH...\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const fs::path out = argv[2];
  std::error_code ec;
  fs::create_directories(out, ec);
  g_crash_file = out / ("crash-" + target.name);
  __sanitizer_set_death_callback(save_crash);

  std::vector<std::string> seeds;
  for (int i = 3; i < argc; ++i) {
    std::vector<fs::path> files;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::recursive_directory_iterator(argv[i], ec))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::is_regular_file(argv[i], ec)) {
      files.emplace_back(argv[i]);
    }
    for (const auto& f : files) {
      std::string text = read_all(f);
      for (auto& s : generic_seeds(text)) seeds.push_back(std::move(s));
      if (target.seeds_of_file)
        for (auto& s : target.seeds_of_file(text)) seeds.push_back(std::move(s));
    }
  }
  if (seeds.empty()) seeds.emplace_back();

  std::uint64_t tried = 0;
  std::uint64_t failures = 0;
  std::vector<std::string> corpus;
  const char* limit = std::getenv("TALVICK_FUZZ_INPUT_SECONDS");
  start_watchdog(target.name, 1000LL * (limit && std::atoi(limit) > 0 ? std::atoi(limit) : 20));
  auto check = [&](const std::string& input) {
    g_current = &input;
    g_started_ms = now_ms();
    auto failed = target.check(input);
    g_started_ms = 0;
    g_current = nullptr;
    ++tried;
    if (failed) {
      ++failures;
      fs::path file = out / (target.name + "-failure-" + std::to_string(failures));
      std::ofstream(file, std::ios::binary) << input;
      if (failures <= 5)
        std::printf("fuzz %s: check failed (%s): %s\n", target.name.c_str(), file.c_str(),
                    printable(*failed).c_str());
    }
    return new_coverage();
  };
  for (const auto& s : seeds) {
    std::string input = s.size() > target.max_size ? s.substr(0, target.max_size) : s;
    if (check(input) || corpus.empty()) corpus.push_back(std::move(input));
  }

  Mutator mutator(target, std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i) {
      std::string input = mutator.mutate(corpus);
      if (check(input)) corpus.push_back(std::move(input));
    }
  }
  std::printf("fuzz %s: %llu inputs tried, %llu failures (corpus %zu)\n", target.name.c_str(),
              static_cast<unsigned long long>(tried), static_cast<unsigned long long>(failures),
              corpus.size());
  return failures == 0 ? 0 : 1;
}

std::vector<std::string> case_bodies(std::string_view file_text, std::string_view opening) {
  std::vector<std::string> out;
  std::optional<std::string> body;
  std::size_t start = 0;
  while (start < file_text.size()) {
    std::size_t end = file_text.find('\n', start);
    if (end == std::string_view::npos) end = file_text.size();
    std::string_view line = file_text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with(opening)) {
      body = std::string();
    } else if (body && line.starts_with("--- ")) {
      out.push_back(std::move(*body));
      body.reset();
    } else if (body) {
      *body += line;
      *body += '\n';
    }
  }
  return out;
}

}  // namespace talvick::fuzz
