// The host-side web fetch and the web readers: fetches per second from nginx on loopback, ms per
// 5 MiB page (beside the curl program on the same file, printed before the runs), readable text
// in MB/s, feed entries parsed per second, and the peak memory of a fetch capped at 5 MiB of a
// 50 MiB answer.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "pipelines/web/feed.h"
#include "pipelines/web/fetch.h"
#include "pipelines/web/page.h"
#include "tests/support/web_peers.h"

namespace {

using namespace talvick;
namespace web = pipelines::web;

struct Site {
  Site() : nginx("server { listen 127.0.0.1:@PORT@; root @ROOT@; access_log off; }") {
    test::write_text_file(nginx.root() / "small.html", "<p>hello</p>");
    {
      std::ofstream page(nginx.root() / "page.html", std::ios::binary);
      const std::string piece(1 << 20, 'a');
      for (int i = 0; i < 5; ++i) page << piece;
    }
    {
      // Written in pieces, so that the peak memory below is the fetch's own.
      std::ofstream huge(nginx.root() / "huge.bin", std::ios::binary);
      const std::string piece(1 << 20, 'h');
      for (int i = 0; i < 50; ++i) huge << piece;
    }
    started = nginx.start();
  }
  test::NginxServer nginx;
  bool started = false;
};

Site& site() {
  static Site s;
  return s;
}

struct Fetching {
  core::Runtime runtime{2, 1};
  web::WebFetchState state{runtime.executor(),
                           std::make_shared<web::HttpWebTransport>(runtime, static_cast<web::PublicTest>(&web::is_public_address))};
  web::WebResult get(const std::string& path, std::uint64_t cap) {
    web::WebRequest r;
    r.url = site().nginx.base() + path;
    r.max_bytes = cap;
    return runtime.block_on(web::web_fetch(r, state));
  }
};

void BM_FetchesPerSecond(benchmark::State& state) {
  if (!site().started) return state.SkipWithError("nginx didn't start");
  Fetching f;
  for (auto _ : state) benchmark::DoNotOptimize(f.get("/small.html", 1 << 20));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchesPerSecond)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FivePageMiB(benchmark::State& state) {
  if (!site().started) return state.SkipWithError("nginx didn't start");
  Fetching f;
  for (auto _ : state) benchmark::DoNotOptimize(f.get("/page.html", 5 << 20));
  state.SetBytesProcessed(state.iterations() * (5 << 20));
}
BENCHMARK(BM_FivePageMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CappedFiftyMiB(benchmark::State& state) {
  if (!site().started) return state.SkipWithError("nginx didn't start");
  Fetching f;
  for (auto _ : state) {
    auto answer = f.get("/huge.bin", 5 << 20);
    if (!answer || !answer->truncated) state.SkipWithError("the answer wasn't cut");
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_CappedFiftyMiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadableText(benchmark::State& state) {
  // 2 MiB: this markup's tree takes about 20 times its size, and a page whose tree passes the
  // parser's budget isn't read.
  std::string html = "<html><body>";
  while (html.size() < (2 << 20)) {
    html += "<div class=\"post\"><h2>A title</h2><p>Some <b>text</b> with <a href=\"/x\">a link</a> and "
            "more words.</p><script>ignored()</script></div>";
  }
  html += "</body></html>";
  if (!web::page_text(html, "")) state.SkipWithError("the page wasn't read");
  for (auto _ : state) benchmark::DoNotOptimize(web::page_text(html, ""));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_ReadableText)->Unit(benchmark::kMillisecond);

// Hostile markup: 5 MiB of nested tags, cut at the parser's depth bound.
void BM_NestedTags(benchmark::State& state) {
  std::string html = "<html><body><p>Start</p>";
  while (html.size() < (5 << 20)) html += "<div><b>";
  for (auto _ : state) benchmark::DoNotOptimize(web::page_text(html, ""));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_NestedTags)->Unit(benchmark::kMillisecond);

// A long descendant selector that matches nothing, over a tree near the depth bound.
void BM_DeepSelector(benchmark::State& state) {
  std::string html;
  for (int i = 0; i < 390; ++i) html += "<div class=d>";
  html += "<span>here</span>";
  for (auto _ : state) benchmark::DoNotOptimize(web::page_text(html, "p div div div div div div span"));
}
BENCHMARK(BM_DeepSelector)->Unit(benchmark::kMillisecond);

void BM_FeedEntries(benchmark::State& state) {
  std::string rss = "<rss version=\"2.0\"><channel><title>Bench</title>";
  for (int i = 0; i < 1000; ++i) {
    rss += "<item><title>Entry " + std::to_string(i) + "</title><link>https://example.com/" +
           std::to_string(i) + "</link><description>&lt;p&gt;A summary of the entry.&lt;/p&gt;</description>"
           "<pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate></item>";
  }
  rss += "</channel></rss>";
  for (auto _ : state) benchmark::DoNotOptimize(web::parse_feed(rss, "https://example.com/feed"));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FeedEntries)->Unit(benchmark::kMillisecond);

// The curl program on the same files, for comparison.
void curl_beside() {
  if (!site().started) return;
  for (const char* path : {"/small.html", "/page.html"}) {
    const std::string command = "curl -s -o /dev/null -w '%{time_total}' " + site().nginx.base() + path;
    double total = 0;
    const int runs = 20;
    for (int i = 0; i < runs; ++i) {
      FILE* p = popen(command.c_str(), "r");
      if (!p) return;
      double t = 0;
      if (std::fscanf(p, "%lf", &t) == 1) total += t;
      pclose(p);
    }
    std::printf("curl program, %s: %.3f ms per fetch (mean of %d)\n", path, total / runs * 1000.0, runs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  curl_beside();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
