// Downloading a 200 MiB update over HTTPS from a loopback server: the update flow's download
// (written to its file beside the program and hashed as it arrives) beside `curl -o`, in MiB/s,
// and the growth of the process's peak resident memory while the update downloads.
//
// The server is Python's http.server behind TLS with a certificate of a CA made for the run, the
// same for both, so the comparison is of the clients.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/update_fetch.h"
#include "app/update_install.h"
#include "tests/support/loopback_https.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace talvick;

constexpr std::size_t kUpdateBytes = 200u << 20;

constexpr const char* kServer = R"(
import http.server, os, ssl, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
os.chdir(sys.argv[1])
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
)";

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The served folder with the update, the certificates and the running server.
struct Setup {
  test::TempDir dir{"talvick-update-bench-"};
  test::TestCertificates certs;
  std::unique_ptr<test::Peer> server;
  std::string url;

  Setup() {
    const fs::path served = dir.path() / "served";
    fs::create_directories(served);
    {
      std::ofstream out(served / "talvick", std::ios::binary);
      std::mt19937_64 random(7);
      std::string block(1 << 20, '\0');
      for (std::size_t done = 0; done < kUpdateBytes; done += block.size()) {
        for (auto& c : block) c = static_cast<char>(random());
        out << block;
      }
    }
    const fs::path cert = dir.path() / "server.pem";
    const fs::path key = dir.path() / "server.key";
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, certs.cert());
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, certs.key(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    std::ofstream(dir.path() / "server.py") << kServer;
    server = std::make_unique<test::Peer>(std::vector<std::string>{
        "/usr/bin/python3", (dir.path() / "server.py").string(), served.string(), cert.string(),
        key.string()});
    auto port = server->read_line();
    if (!port) std::abort();
    url = "https://127.0.0.1:" + *port + "/talvick";
    fs::create_directories(dir.path() / "bin");
    std::ofstream(dir.path() / "bin" / "talvick") << "old";
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_UpdateDownload(benchmark::State& state) {
  Setup& s = setup();
  auto fetcher = app::make_update_fetcher({{}, s.certs.ca_file()});
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto staged = app::download_update(*fetcher, s.url, "Talvick/bench", s.dir.path() / "bin" /
                                       "talvick", nullptr);
    if (!staged) {
      state.SkipWithError(staged.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(staged->hash());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpdateBytes));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_UpdateDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlCommandLine(benchmark::State& state) {
  Setup& s = setup();
  const std::string out = (s.dir.path() / "curl-out").string();
  const std::string command = "curl -s -f --cacert '" + s.certs.ca_file().string() + "' -o '" +
                              out + "' '" + s.url + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpdateBytes));
}
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
