// AWS requests: µs per Signature Version 4 signing of a 1 KiB JSON request beside botocore's
// SigV4Auth on the same request, XML answers read into JSON in MB/s beside Python's
// xml.etree, ms per read of 1,000 log events through Read recent logs (AWS) on a test host, and
// ms per check of "New errors in logs (AWS)" that finds 1,000 new lines.
// The Python figures come from bench/aws_compare.py in the same run, printed before the table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/json.h"
#include "pipelines/auth/aws_sign.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/aws/logs.h"
#include "pipelines/nodes/aws/triggers.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"

namespace {

using namespace talvick;
namespace auth = pipelines::auth;

// Only the first character counts: "1" and "10" both choose the short run, while an unset
// variable, an empty one or "0" gives the full one.
bool short_run() {
  const char* set = std::getenv("TALVICK_BENCH_SHORT");
  return set && *set == '1';
}

// Milliseconds since 1970, fixed so that both signers date the request alike and the log events
// below keep the same distance from "now" on every run. The startTime in the request body lies
// 3,600,000 ms, one hour, before it.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The filter pattern is padded with x until the body holds 1,022 bytes, and the closing quote and
// brace bring it to exactly 1,024. The text must stay valid JSON, so a longer opening is fine only
// while it fits in 1,022 bytes.
auth::AwsSigningRequest one_kib_request() {
  auth::AwsSigningRequest r;
  r.method = "POST";
  std::string body = R"({"logGroupName":"/aws/lambda/checkout","startTime":1799996400000,"limit":1000,"filterPattern":")";
  while (body.size() < 1022) body += 'x';
  body += "\"}";
  r.body = body;
  r.headers = {{"content-type", "application/x-amz-json-1.1"}, {"x-amz-target", "Logs_20140328.FilterLogEvents"}};
  r.now_ms = kNow;
  r.keys = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
  r.endpoint = {"logs.eu-west-1.amazonaws.com", "logs", "logs", "eu-west-1", "/"};
  return r;
}

// Every item carries its own index in three places and an escaped ampersand in its tag, so a
// reader has to decode entities too. A count of 0 leaves an empty reservationSet, still well
// formed.
std::string instances_xml(std::size_t count) {
  std::string xml = "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>1</requestId><reservationSet>";
  for (std::size_t i = 0; i < count; ++i)
    xml += "<item><reservationId>r-" + std::to_string(i) + "</reservationId><instancesSet><item><instanceId>i-0abc" +
           std::to_string(i) + "</instanceId><instanceState><code>16</code><name>running</name></instanceState>"
           "<tagSet><item><key>Name</key><value>web &amp; api " + std::to_string(i) +
           "</value></item></tagSet><launchTime>2026-10-27T11:30:00.000Z</launchTime></item></instancesSet></item>";
  return xml + "</reservationSet></DescribeInstancesResponse>";
}

// Takes the fastest pass, not the mean, since other load on the machine can only make a pass
// slower. The work should loop inside itself, so that the clock reads and the std::function call
// are spread over many runs. With no passes the result is the starting 1e9.
double best_seconds(int passes, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < passes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void python_beside() {
  const int n = short_run() ? 20 : 2000;
  const auto r = one_kib_request();
  const double ours = best_seconds(3, [&] {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(auth::sigv4_sign(r));
  });
  // Seconds of a whole round over n, in microseconds: 0.02 s for 2,000 signings prints 10.0.
  std::printf("sigv4_sign: %.1f us per signed 1 KiB request (best of 3 rounds of %d)\n", ours / n * 1e6, n);
  const std::string xml = instances_xml(2000);
  const int m = short_run() ? 1 : 20;
  const double read = best_seconds(3, [&] {
    for (int i = 0; i < m; ++i) benchmark::DoNotOptimize(auth::aws_xml_to_json(xml));
  });
  // The size becomes a double before it is multiplied, and MB means 1e6 bytes: 600,000 bytes read
  // 20 times in 0.12 s would print 100.0.
  std::printf("aws_xml_to_json: %.1f MB/s (%zu bytes, best of 3 rounds of %d)\n",
              static_cast<double>(xml.size()) * m / read / 1e6, xml.size(), m);
  // The scripts write to the same stdout from their own processes; text still buffered here would
  // otherwise come out after theirs when the output is a pipe or a file.
  std::fflush(stdout);

  // Removes the folder when the function returns, which is after both scripts have ended, as
  // std::system waits for them.
  bench::BenchDir dir;
  const auto request = dir.path() / "request.json";
  core::Json headers = core::Json::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Python opens it. The URL, service and region repeat those in one_kib_request by hand:
  // change them together, or the two sides sign different requests.
  std::ofstream(request) << core::Json{{"url", "https://logs.eu-west-1.amazonaws.com/"}, {"body", r.body},
                                       {"headers", headers}, {"amzDate", auth::aws_time_text(kNow)},
                                       {"accessKeyId", r.keys.access_key_id}, {"secretAccessKey", r.keys.secret_access_key},
                                       {"service", "logs"}, {"region", "eu-west-1"}}
                                .dump();
  const auto doc = dir.path() / "instances.xml";
  std::ofstream(doc, std::ios::binary) << xml;
  const std::string script = "/usr/bin/python3 '" TALVICK_SOURCE_DIR "/bench/aws_compare.py' ";
  // The script gets the same count n as our own rounds. Any nonzero status prints the line below,
  // a script that failed as well as a missing interpreter, and the run goes on.
  if (std::system((script + "sign '" + request.string() + "' " + std::to_string(n)).c_str()) != 0)
    std::printf("botocore SigV4Auth: python3 didn't run\n");
  if (std::system((script + "xml '" + doc.string() + "' " + std::to_string(m)).c_str()) != 0)
    std::printf("Python xml.etree: python3 didn't run\n");
  std::fflush(stdout);
}

void BM_SignOneKibRequest(benchmark::State& state) {
  const auto r = one_kib_request();
  for (auto _ : state) benchmark::DoNotOptimize(auth::sigv4_sign(r));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SignOneKibRequest)->Unit(benchmark::kMicrosecond);

void BM_XmlToJson(benchmark::State& state) {
  const std::string xml = instances_xml(2000);
  for (auto _ : state) benchmark::DoNotOptimize(auth::aws_xml_to_json(xml));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_XmlToJson)->Unit(benchmark::kMillisecond);

// One read of a window holding 1,000 lines, answered from memory: the step's own work.
void BM_ReadLogsOfAThousandEvents(benchmark::State& state) {
  pipelines::engine::TestHost host;
  core::Json events = core::Json::array();
  // One event a second, from 1,000 s before kNow to 1 s before it, so none lies in the future.
  for (int i = 0; i < 1000; ++i)
    events.push_back({{"timestamp", static_cast<std::int64_t>(kNow) - 1'000'000 + i * 1000},
                      {"message", "ERROR request " + std::to_string(i) + " failed: TypeError: cannot read 'id'"},
                      {"logStreamName", "2026/10/27/[$LATEST]a1b2c3"},
                      {"eventId", std::to_string(i)}});
  // The request is ignored and the answer is built afresh on each call, so building it is part of
  // the measured time.
  host.on_account_call = [&](const std::string&, pipelines::engine::ApiRequest) -> pipelines::engine::ApiResult {
    return pipelines::engine::ApiResponse{{}, std::nullopt, core::Json{{"events", events}}, 200};
  };
  pipelines::registry::RunInfo info{"r", "w", "W", "t"};
  std::vector<std::string> hidden;
  pipelines::registry::StepContext context{std::string("acct"), host, "N", static_cast<std::int64_t>(kNow), info, hidden};
  const core::Json settings{{"region", "eu-west-1"}, {"logGroup", "/aws/lambda/checkout"}, {"max", 200}};
  for (auto _ : state) benchmark::DoNotOptimize(pipelines::nodes::aws::read_logs_run(context, settings, nullptr));
}
BENCHMARK(BM_ReadLogsOfAThousandEvents)->Unit(benchmark::kMillisecond);

// One check of the log-errors trigger whose read brings 1,000 new lines of 50 kinds, answered
// from memory: reading the memory, the seen ids, folding kinds, pruning and storing it again.
void BM_LogTriggerCheckOfAThousandEvents(benchmark::State& state) {
  auto host = std::make_shared<pipelines::engine::TestHost>();
  const auto now = static_cast<std::int64_t>(kNow);
  core::Json events = core::Json::array();
  // The step letter repeats every 25 events and the ending every 2, so the pair repeats every 50:
  // events 0 and 50 are one kind, 0 and 25 differ in the ending. Adding 1000 to the index keeps
  // all ids equally long.
  for (int i = 0; i < 1000; ++i)
    events.push_back({{"timestamp", now - 60'000 + i * 50},
                      {"message", "ERROR job " + std::to_string(i) + " failed in step s" + std::string(1, 'a' + i % 25) +
                                      (i % 2 ? " with a timeout" : " with a refusal")},
                      {"logStreamName", "2026/10/27/[$LATEST]a1b2c3"},
                      {"eventId", "3784512345678901234567890123456" + std::to_string(1000 + i)}});
  host->on_account_call = [&](const std::string&, pipelines::engine::ApiRequest) -> pipelines::engine::ApiResult {
    return pipelines::engine::ApiResponse{{}, std::nullopt, core::Json{{"events", events}}, 200};
  };
  const core::Json settings{{"region", "eu-west-1"}, {"logGroup", "/aws/lambda/checkout"}, {"severity", "ERROR"}};
  pipelines::nodes::aws::LogTriggerPoll poll(pipelines::nodes::aws::LogMode::ErrorLines, settings, "w/n",
                                             std::string("acct"), host);
  pipelines::nodes::cloud_logs::LogPos start;
  // A minute before the oldest event, which is at now - 60,000, so all 1,000 count as new.
  start.hw = now - 120'000;
  start.since = now - 120'000;
  const std::string memory = pipelines::nodes::cloud_logs::write_log_pos(start);
  for (auto _ : state) {
    // A check stores its position, so the starting one is put back each time; otherwise later
    // iterations would meet ids already seen and measure a different case. This save is timed as
    // well.
    host->save_trigger_position(poll.memory_key(), memory);
    benchmark::DoNotOptimize(poll.poll(kNow));
  }
}
BENCHMARK(BM_LogTriggerCheckOfAThousandEvents)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs whatever benchmark filter was given, and before the table, so its lines don't mix with
  // the results.
  python_beside();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
