// The memory bound of the page and feed readers: each hostile input is read through the real
// readers and the process's peak resident memory above its figure before the read is measured
// (the kernel's peak is reset through /proc/self/clear_refs before each read). Fails when any
// read takes 100 MB or more; prints the three figures.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pipelines/web/feed.h"
#include "pipelines/web/page.h"

namespace {

namespace web = talvick::pipelines::web;

constexpr long kMostKb = 100L * 1000;  // 100 MB

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  }
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::string repeat_to(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

}  // namespace

int main() {
  constexpr std::size_t kTenMb = 10'000'000;
  struct Case {
    const char* name;
    std::string input;
    std::function<std::string(const std::string&)> read;
  };
  const auto page = [](const std::string& html) {
    auto text = web::page_text(html, "");
    return text ? "read, " + std::to_string(text->size()) + " bytes of text"
                : "refused: " + text.error().message;
  };
  const auto feed = [](const std::string& xml) {
    auto parsed = web::parse_feed(xml, "https://feed.example/");
    if (!parsed) return "refused: " + parsed.error().message;
    return "read, " + std::to_string(parsed->items.size()) + " item with " +
           std::to_string(parsed->items.empty() ? 0 : parsed->items[0].summary.size()) +
           " bytes of summary";
  };
  std::vector<Case> cases;
  cases.push_back({"a 10 MB page of nested tags",
                   "<html><body><p>Start</p>" + repeat_to("<div><b>", kTenMb), page});
  std::string names = "<html><body><p>Start</p>";
  for (std::size_t n = 0; names.size() < kTenMb; ++n) {
    const std::string name = "x" + std::to_string(n);
    names += "<" + name + "></" + name + ">";
  }
  cases.push_back({"a 10 MB page of ever new tag names", std::move(names), page});
  cases.push_back(
      {"a 10 MB page of NUL bytes", "<html><body><p>Start</p>" + std::string(kTenMb, '\0'), page});
  cases.push_back({"a feed with a 5 MB item",
                   "<?xml version=\"1.0\"?><rss "
                   "version=\"2.0\"><channel><title>Big</title><link>https://feed.example/</link>"
                   "<item><guid>big</guid><title>Big entry</title><description><![CDATA[" +
                       repeat_to("<p>Some words of the entry <b>in bold</b>.</p>", 5'000'000) +
                       "]]></description></item></channel></rss>",
                   feed});

  bool failed = false;
  for (const auto& c : cases) {
    // Heap pages freed by the read before are given back, so the next read can't hide in them.
    malloc_trim(0);
    if (!reset_peak()) {
      std::fprintf(stderr, "html_memory: can't reset the peak through /proc/self/clear_refs\n");
      return 1;
    }
    const long idle = status_kb("VmRSS");
    const std::string outcome = c.read(c.input);
    const long peak = status_kb("VmHWM");
    if (idle < 0 || peak < 0) {
      std::fprintf(stderr, "html_memory: /proc/self/status has no VmRSS or VmHWM\n");
      return 1;
    }
    const long above = peak - idle;
    std::printf("html_memory: %s: %.1f MB above idle (idle %.1f MB, peak %.1f MB; %s)\n", c.name,
                above / 1000.0, idle / 1000.0, peak / 1000.0, outcome.c_str());
    if (above >= kMostKb) {
      std::printf("html_memory: FAILED: %s took 100 MB or more\n", c.name);
      failed = true;
    }
  }
  return failed ? 1 : 0;
}
