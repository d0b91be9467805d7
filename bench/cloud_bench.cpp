// The cloud answer road: decoding each provider's answer stream (MB/s), redacting 1 MiB of text
// with and without case-changing characters, and the latency from a server writing an answer
// event to its text reaching the sink (median and 99th percentile, in microseconds) beside a
// plain libcurl read of the same loopback TLS stream.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "ai/cloud_router.h"
#include "ai/redaction.h"
#include "bench/curl_trust.h"
#include "core/runtime.h"
#include "tests/support/cloud_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace {

using namespace talvick;
using Clock = std::chrono::steady_clock;

// About 1 MiB of one provider's stream: many short text pieces, as models send them.
std::string big_stream(ai::CloudProvider provider) {
  // The number makes each piece distinct, and "é" (2 bytes) and "日" (3 bytes) mean that a cut at a
  // fixed byte offset can fall inside a character.
  test::CloudStream s;
  while (s.pieces.size() < 12'000) s.pieces.push_back("word " + std::to_string(s.pieces.size()) + " é日 ");
  return test::cloud_stream_body(provider, s);
}

void BM_SseDecode(benchmark::State& state) {
  const auto provider = static_cast<ai::CloudProvider>(state.range(0));
  const std::string body = big_stream(provider);
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    // A reader covers one stream from first push to finish(), so each round needs its own.
    ai::CloudStreamReader reader(provider);
    ai::CloudUsage usage;
    text_bytes = 0;
    const ai::TextSink sink = [&text_bytes](std::string_view piece) { text_bytes += piece.size(); };
    // Cutting every 16384 bytes ignores event borders, so an event can straddle two pushes. A body
    // of 40,000 bytes goes in as 16384, 16384 and 7232, since substr clamps the last cut.
    for (std::size_t at = 0; at < body.size(); at += 16384)
      (void)ai::apply_stream_items(reader.push(std::string_view(body).substr(at, 16384)), sink, usage);
    (void)ai::apply_stream_items(reader.finish(), sink, usage);
    benchmark::DoNotOptimize(text_bytes);
  }
  // The rate counts the raw stream, framing included, not the smaller decoded text in text_bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetLabel(std::string(ai::cloud_provider_name(provider)));
}
BENCHMARK(BM_SseDecode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// 1 MiB of machine text: paths (some inside JSON strings), the user and computer names in several
// cases, ordinary words, and with `case_changing` also "İ", "ẞ" and the ohm sign among them.
std::string redaction_text(bool case_changing) {
  const std::vector<std::string> words = {
      "process", "ann", "ANN's", "/home/ann/notes.txt", "(/tmp/build/a.o),", "studio.local",
      "Studio", "memory", "12%", "annex", "the", "CPU", "~/x/y", "https://example.com/a",
      R"({"file":"/var/log/ann.log","n":3},)", R"("don't")"};
  // Lowercasing these changes their UTF-8 length ("İ" grows from 2 bytes to 3, "ẞ" shrinks from 3
  // to 2), so offsets in a lowercased copy no longer match the original.
  const std::vector<std::string> special = {"İstanbul", "STRAẞE", "Ω"};
  // The fixed seed gives the same text on every run, which keeps results comparable.
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < (1u << 20)) {
    // Without `case_changing` the short circuit skips this draw, so the two texts differ in their
    // whole word order, not just in the special words.
    if (case_changing && rng() % 16 == 0)
      out += special[rng() % special.size()];
    else
      out += words[rng() % words.size()];
    out += rng() % 12 == 0 ? '\n' : ' ';
  }
  return out;
}

void BM_Redact(benchmark::State& state) {
  const std::string text = redaction_text(state.range(0) != 0);
  const ai::IdentifyingStrings who{"ann", "/home/ann", "studio"};
  for (auto _ : state) {
    std::vector<std::string> labels;
    benchmark::DoNotOptimize(ai::redact_identifiers(text, who, labels));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) ? "with case-changing characters" : "without");
}
BENCHMARK(BM_Redact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A loopback TLS server that answers every request with an OpenRouter-style stream of `events`
// events, each carrying the steady-clock time (ns) at which it was written, one every 500 µs.
class StampingServer {
 public:
  // The acceptor member is already bound and listening when this body runs, so its port can be
  // read here. The thread starts last because serve() uses the TLS context, which must have its
  // certificate and key by then.
  explicit StampingServer(test::TestCa& ca, int events) : events_(events) {
    auto issued = ca.issue();
    tls_.use_certificate_chain(boost::asio::buffer(issued.cert_pem));
    tls_.use_private_key(boost::asio::buffer(issued.key_pem), boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~StampingServer() {
    // Set before the waking connection, so that serve() sees the flag as soon as accept returns
    // and leaves without trying a handshake.
    stopped_ = true;
    // A blocking accept is not woken by closing its socket: one last connection wakes it.
    boost::system::error_code ec;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket wake(io);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  // Serves one connection at a time on the server's own thread. A failed handshake or read drops
  // that connection and goes back to accepting; a failed accept ends the thread.
  void serve() {
    while (!stopped_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopped_) return;
      // Without this, Nagle's algorithm could hold back the small event writes and add its delay
      // to the measured latency.
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;
      std::string request;
      char buffer[4096];
      // npos means the end of the headers has not been seen yet. With the blank line at offset 200
      // and a Content-Length of 2, the request is complete at 200 + 4 + 2 = 206 bytes.
      std::size_t need = std::string::npos;
      while (need == std::string::npos || request.size() < need) {
        const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
        if (ec) break;
        request.append(buffer, n);
        if (need == std::string::npos) {
          const auto end = request.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          std::size_t length = 0;
          // Leaving out the first letter matches it in either case. The key is 15 characters long,
          // so the number starts at + 15; without the header the length stays 0.
          if (auto at = request.find("ontent-Length: "); at != std::string::npos)
            length = std::stoul(request.substr(at + 15));
          need = end + 4 + length;
        }
      }
      if (ec) continue;
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
      boost::asio::write(stream, boost::asio::buffer(head), ec);
      for (int i = 0; i < events_ && !ec; ++i) {
        // Taken before the event is built and encrypted, so the latency includes both as well as
        // the loopback and the reader's work.
        const auto stamp = Clock::now().time_since_epoch().count();
        const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"" +
                                  std::to_string(stamp) + "\"}}]}\n\n";
        boost::asio::write(stream, boost::asio::buffer(event), ec);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      boost::asio::write(stream, boost::asio::buffer(std::string("data: [DONE]\n\n")), ec);
      stream.shutdown(ec);
    }
  }

  int events_;
  // Used for blocking calls only, so run() is never called. It must stay declared before
  // acceptor_, which is constructed from it.
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  unsigned short port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// At 500 µs or more apiece, 400 events make one answer last at least 200 ms.
constexpr int kEvents = 400;

// Sorts the caller's samples in place. With 2000 of them the median is index 1000 and the 99th
// percentile index 1980; the min keeps the index inside the list.
void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Subtracting works because server and reader share one process and one steady clock. The stamp
// must be a plain decimal number, or stoll throws. A difference of 85,000 ns gives 85.0.
double since_stamp_us(std::string_view stamp) {
  const auto now = Clock::now().time_since_epoch().count();
  return static_cast<double>(now - std::stoll(std::string(stamp))) / 1000.0;
}

void BM_ChunkToEventLatency(benchmark::State& state) {
  test::TestCa ca;
  StampingServer server(ca, kEvents);
  test::ScopedEndpoints table([&](core::Endpoints& e) {
    e.openrouter_api = server.origin();
    e.test.extra_ca_pem = ca.ca_pem();
  });
  core::Runtime runtime{2, 2};
  core::HttpClient client{runtime};
  const auto request = ai::build_cloud_request(
      "b", ai::default_cloud_model(ai::CloudProvider::OpenRouter), "", {{"user", "hi"}}, {}, {});
  std::vector<double> micros;
  for (auto _ : state) {
    // Relies on each piece being exactly one event's content, as the whole piece is parsed as a
    // stamp.
    const ai::TextSink sink = [&micros](std::string_view piece) { micros.push_back(since_stamp_us(piece)); };
    auto result = runtime.block_on(ai::send_cloud_request(
        client, request, {{"Authorization", "Bearer bench"}}, std::make_shared<std::atomic<bool>>(false), sink));
    if (!result) state.SkipWithError(result.error().text.c_str());
  }
  report(state, micros);
}
// Real time, because the round mostly waits for the server and CPU time would hide that.
BENCHMARK(BM_ChunkToEventLatency)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

struct PlainRead {
  std::vector<double>* micros;
  std::string pending;
};

// Takes the stamps out of whatever arrived, as a minimal reader would.
size_t stamps(char* data, size_t size, size_t count, void* user) {
  auto* read = static_cast<PlainRead*>(user);
  // Arrivals need not line up with events, so bytes are gathered until a whole stamp is there.
  read->pending.append(data, size * count);
  constexpr std::string_view kKey = "\"content\":\"";
  for (std::size_t at; (at = read->pending.find(kKey)) != std::string::npos;) {
    const auto end = read->pending.find('"', at + kKey.size());
    // The stamp is cut off: keep it and let the next call complete it.
    if (end == std::string::npos) break;
    read->micros->push_back(since_stamp_us(read->pending.substr(at + kKey.size(), end - at - kKey.size())));
    read->pending.erase(0, end);
  }
  // libcurl takes any other count as a write error and aborts the transfer.
  return size * count;
}

void BM_PlainCurlStreamLatency(benchmark::State& state) {
  test::TestCa ca;
  StampingServer server(ca, kEvents);
  std::string pem = ca.ca_pem();
  const std::string url = server.origin() + "/api/v1/chat/completions";
  std::vector<double> micros;
  PlainRead read{&micros, {}};
  for (auto _ : state) {
    // A new handle each round means a new connection and handshake, which fits a server that
    // closes after each answer.
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, stamps);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &read);
    talvick::bench::reach_stand_in(easy, pem);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("the read failed");
    curl_easy_cleanup(easy);
    // Drops the tail after the last stamp, so the next answer starts with an empty buffer.
    read.pending.clear();
  }
  report(state, micros);
}
BENCHMARK(BM_PlainCurlStreamLatency)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
