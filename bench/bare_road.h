// A stand-in for the account road that sends a check's requests with plain libcurl on one kept
// connection, in the order one check of ours sent them (recorded before), and hands each answer
// back as the road would: its headers, and its text or its JSON read into a tree. A check run on
// it costs its own work plus libcurl's. Beside the same check on the real road and beside
// libcurl alone, it tells what the check's own work costs and what the road adds.
#pragma once

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/curl_trust.h"
#include "bench/sent_requests.h"
#include "core/json.h"
#include "core/json_scan.h"
#include "core/text.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/host.h"
#include "pipelines/web/ascii.h"

namespace talvick::bench {

class BareRoad {
 public:
  // `requests`: what one check sent, with their header lines, sent again in that order.
  BareRoad(std::string origin, const std::vector<SentRequests::Request>& requests, std::string pem)
      : origin_(std::move(origin)), headers_(requests), pem_(std::move(pem)) {
    for (const auto& r : requests) targets_.push_back(r.target);
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &BareRoad::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &BareRoad::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &headers_in_);
    reach_stand_in(easy_, pem_);
  }
  ~BareRoad() { curl_easy_cleanup(easy_); }
  BareRoad(const BareRoad&) = delete;
  BareRoad& operator=(const BareRoad&) = delete;

  // The next check starts again from the first recorded request.
  void rewind() { next_ = 0; }
  // Whether the check sent every recorded request (no more: the one past them fails).
  [[nodiscard]] bool all_sent() const { return next_ == targets_.size(); }

  pipelines::engine::ApiResult call(const pipelines::engine::ApiRequest& request) {
    using pipelines::engine::ApiError;
    if (next_ >= targets_.size())
      return std::unexpected(ApiError::plain("more requests than recorded"));
    if (!perform_next()) return std::unexpected(ApiError::plain("a GET failed"));
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    pipelines::engine::ApiResponse answer;
    answer.status = static_cast<std::uint16_t>(status);
    answer.headers = std::move(headers_in_);
    if (request.answer_as_text) {
      answer.text = std::move(body_);
    } else if (auto tree = core::parse_json<core::Json>(body_)) {
      answer.body = std::move(*tree);
    } else {
      answer.text = std::move(body_);
    }
    body_ = std::string();
    return answer;
  }

  // Sends the next recorded request and passes once over its answer's JSON, keeping nothing:
  // the least any reader of the answers does on top of libcurl.
  bool skim_next() {
    if (next_ >= targets_.size() || !perform_next()) return false;
    if (body_.empty()) return true;
    core::JsonScanner scan(body_);
    return scan.document([&scan] { return scan.skip(); });
  }

 private:
  bool perform_next() {
    const std::string& t = targets_[next_];
    const std::string url = origin_ + t.substr(t.find(' ') + 1);
    body_.clear();
    headers_in_.clear();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_[next_++]);
    return curl_easy_perform(easy_) == CURLE_OK;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  // Each header line as a lower-case name and its value without the spaces around it.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
    const std::string_view line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      static_cast<pipelines::engine::Pairs*>(out)->emplace_back(
          pipelines::web::ascii_lower(line.substr(0, colon)), std::string(core::trim(line.substr(colon + 1))));
    return size * count;
  }

  std::string origin_;
  std::vector<std::string> targets_;
  CurlHeaderLists headers_;
  std::string pem_;
  CURL* easy_ = nullptr;
  std::string body_;
  pipelines::engine::Pairs headers_in_;
  std::size_t next_ = 0;
};

// Times `check` (true when the check held) with the host's account calls sent on `road`, one
// check an iteration, after one untimed check; the host's own road is put back after.
template <typename Check>
void time_checks_on(benchmark::State& state, BareRoad& road, pipelines::engine::TestHost& host,
                    Check&& check) {
  auto real = host.on_account_call;
  host.on_account_call = [&road](const std::string&, pipelines::engine::ApiRequest request) {
    return road.call(request);
  };
  if (!check() || !road.all_sent()) state.SkipWithError("the first bare check failed");
  for (auto _ : state) {
    road.rewind();
    if (!check() || !road.all_sent()) state.SkipWithError("the bare check failed");
  }
  host.on_account_call = std::move(real);
}

// Times libcurl sending the recorded requests and passing once over each answer's JSON, one
// check's requests an iteration, after one untimed round.
inline void time_skims_on(benchmark::State& state, BareRoad& road) {
  auto round = [&road] {
    road.rewind();
    while (!road.all_sent())
      if (!road.skim_next()) return false;
    return true;
  };
  if (!round()) state.SkipWithError("the first skim failed");
  for (auto _ : state)
    if (!round()) state.SkipWithError("a skim failed");
}

}  // namespace talvick::bench
